// The query of GET /api/records, read from the URL query: it never refuses a request. An
// absent or unreadable value counts as not given, and a number above its limit is lowered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/io_windows.hpp"
#include "service/http_request.hpp"

namespace zub::cli {

inline constexpr uint64_t kMaxRecordsLimit = 100'000;
inline constexpr uint64_t kMaxRecordsData = 4096;
inline constexpr uint64_t kMaxIoChannel = 255;

// What the engine's records operation selects by; none and false mean "not given".
struct RecordsQuery {
  std::optional<uint64_t> since;      // lowest ring sequence number wanted (not with `tail`)
  bool tail = false;                  // the newest records instead of the oldest
  std::optional<uint64_t> limit;      // at most kMaxRecordsLimit
  std::optional<std::string> filter;  // as sent, the empty text included
  bool include_events = false;
  std::optional<uint64_t> max_data;   // payload bytes per packet, at most kMaxRecordsData
  // Present when io_before_us, io_after_us or io_channel was read as a number, or io_edge was
  // given at all.
  std::optional<capture::IoWindowQuery> io_window;  // texts as sent
};

// Reads only request.query, keys matched exactly: numbers are decimal digits with at most one
// leading "+" and fit 64 bits; a flag is true for the empty value, "1", "on", "yes", "true".
// Other keys (the token among them) are ignored. Stateless, safe from any thread.
RecordsQuery parse_records_query(const service::Request& request);

}  // namespace zub::cli
