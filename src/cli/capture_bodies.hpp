// Request bodies of POST /api/capture/start and POST /api/export: plain records handed over
// whole to the capture start and the export, which give the fields their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_config.hpp"
#include "cli/api_bodies.hpp"
#include "cli/io_window_query.hpp"

namespace zub::cli {

// Every field none means "not given": the engine uses the saved setting (and live data on).
struct StartRequest {
  std::optional<std::string> serial;  // none: the engine chooses the board
  std::optional<std::string> speed;   // a speed word, untrimmed
  std::optional<capture::HwFilter> hw_filter;
  std::optional<uint8_t> io;          // IO event mask, not yet limited to its two bits
  std::optional<bool> live_data;      // whether the live view gets packet payloads
};

struct ExportRequest {
  std::string format = "jsonl";       // "jsonl"/"json" or "raw"/"zub", any case; as sent
  std::optional<std::string> filter;  // none: the saved software filter
  std::optional<uint64_t> since_ts;   // JSON lines only: board time of the first record
  bool include_events = true;         // JSON lines only
  std::optional<uint64_t> max_data;   // JSON lines only: payload bytes shown per packet
  std::optional<IoWindowQuery> io_window;
  std::optional<std::string> dest;    // none or blank: a new file in the export folder

  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

// The body bytes (zero bytes count as {}) to the request, or the 400 "bad_request" reply with
// "invalid JSON body: {}" or "invalid body: {}". Values inside their JSON types' ranges are
// not judged here. Stateless, safe from any thread.
BodyResult<StartRequest> parse_start_request(std::string_view body);
BodyResult<ExportRequest> parse_export_request(std::string_view body);

}  // namespace zub::cli
