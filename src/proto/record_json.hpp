// JSON view of one record, as users see it in live record replies and JSON-lines exports:
// names resolved, kept payloads shown as hex cut to `max_data` bytes per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/record.hpp"

namespace zub::json {
class StreamWriter;
}

namespace zub::proto {

// Writes the record's object (members in ascending byte order). With `seq`, the member
// "seq" is written in its sorted place as well (the live records query numbers records).
void write_record_json(json::StreamWriter& writer, const CaptureRecord& record, size_t max_data,
                       std::optional<uint64_t> seq = std::nullopt);

// The same object appended to `out` as compact text.
void append_record_json(std::string& out, const CaptureRecord& record, size_t max_data,
                        std::optional<uint64_t> seq = std::nullopt);

// At least the length of the record's compact text with "seq" (append_record_json), within a
// few hundred bytes: for reserving an output before writing many records into it.
size_t record_json_size_bound(const CaptureRecord& record, size_t max_data) noexcept;

// The same object as a value.
nlohmann::json record_to_json(const CaptureRecord& record, size_t max_data);

}  // namespace zub::proto
