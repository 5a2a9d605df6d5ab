// The table of live records: one row per transaction, event rows on request, and a footer
// with the live ring's count and sequence range.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace zub::cli {

// Prints the records reply (GET /api/records). Events (records with a string `kind`) print
// only with `show_events`; a record without a time shows "—". Never fails.
void print_records(std::ostream& out, const nlohmann::json& reply, bool show_events);

}  // namespace zub::cli
