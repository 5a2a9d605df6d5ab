// Text form of the status reply: board, firmware, capture and parser counters, cache, live
// ring and the cache maintenance flag.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace zub::cli {

// Prints the status reply (GET /api/status) as lines; reads it leniently and never fails.
// An empty or non-object reply still prints "device: not connected", "capture: stopped" and
// the counts line with zeros. Board serials are printed without control characters.
void print_status(std::ostream& out, const nlohmann::json& reply);

}  // namespace zub::cli
