// Short text forms of the cache, throughput probe, board counters and IO replies.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace zub::cli {

// The cache reply ({"cache": ..., "ring": ...}) or a bare cache status object. Never fails.
void print_cache_status(std::ostream& out, const nlohmann::json& reply);

// The line of the cache status object's `last_error` when it is a text; nothing otherwise.
void print_cache_last_error(std::ostream& out, const nlohmann::json& cache);

// The throughput probe report: verdict and rate, byte counts, and the named checks.
void print_probe_report(std::ostream& out, const nlohmann::json& reply);

// The board's hardware counters of the counters reply; parser statistics are not shown.
void print_counters(std::ostream& out, const nlohmann::json& reply);

// The IO edge-event mask, the pin levels, and the board's readback or read error.
void print_io_status(std::ostream& out, const nlohmann::json& reply);

}  // namespace zub::cli
