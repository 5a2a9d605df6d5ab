// The query of GET /api/records, read from the URL query: it never refuses a request. An
// absent or unreadable value counts as not given, and a number above its limit is lowered.
#pragma once

#include <cstdint>

#include "service/http_request.hpp"
#include "store/records_query.hpp"

namespace zub::api {

inline constexpr uint64_t kMaxIoChannel = 255;

// Reads only request.query, keys matched exactly: numbers are decimal digits with at most one
// leading "+" and fit 64 bits; a flag is true for the empty value, "1", "on", "yes", "true".
// io_window is present when io_before_us, io_after_us or io_channel was read as a number, or
// io_edge was given at all. Other keys (the token among them) are ignored. Stateless, safe
// from any thread.
store::RecordsQuery records_query_from_url(const service::Request& request);

}  // namespace zub::api
