// JSON view of the parser statistics.
#include "proto/parser_stats.hpp"

#include "proto/names.hpp"

namespace zub::proto {

namespace {

constexpr uint64_t kUsageUnitBytes = 131072;  // 1/64 of the board's 8 MiB buffer
// Equal to 1/64, so a usage of 32 gives 50 percent and 4194304 bytes.
constexpr double kUsageUnitFraction = 0.015625;

// An absent value becomes JSON null rather than a missing key, so readers always find every key.
template <typename T>
nlohmann::json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Each counter is written even when zero; e4_reasons and e5_flags become JSON arrays of 8 and 4
// numbers.
nlohmann::json parser_stats_json(const ParserStats& s) {
  nlohmann::json j = nlohmann::json::object();
  j["bytes_in"] = s.bytes_in;
  j["records"] = s.records;
  j["transactions"] = s.transactions;
  j["packets"] = s.packets;
  j["sync_records"] = s.sync_records;
  j["io_events"] = s.io_events;
  j["bus_events"] = s.bus_events;
  j["overflow_reports"] = s.overflow_reports;
  j["dropped_reports"] = s.dropped_reports;
  j["dropped_packets"] = s.dropped_packets;
  j["group_errors"] = s.group_errors;
  j["junk_bytes"] = s.junk_bytes;
  j["junk_spots"] = s.junk_spots;
  j["unknown_records"] = s.unknown_records;
  j["crc_errors"] = s.crc_errors;
  j["pid_errors"] = s.pid_errors;
  j["incomplete"] = s.incomplete;
  j["transaction_errors"] = s.transaction_errors;
  j["sof_packets"] = s.sof_packets;
  j["data_packets"] = s.data_packets;
  j["data_bytes"] = s.data_bytes;
  j["e4_reasons"] = s.e4_reasons;
  j["e5_flags"] = s.e5_flags;
  j["sdram_usage"] = s.sdram_usage;
  j["sdram_usage_ts"] = optional_json(s.sdram_usage_ts);
  j["speed"] = optional_json(s.speed);
  j["last_ts"] = optional_json(s.last_ts);
  j["resyncs"] = s.resyncs;
  // A usage of 64 gives 8388608 bytes and 100 percent; nothing caps the 8-bit value, so readings
  // above 64 come out above 100 percent.
  j["sdram_bytes"] = static_cast<uint64_t>(s.sdram_usage) * kUsageUnitBytes;
  j["sdram_pct"] = static_cast<double>(s.sdram_usage) * kUsageUnitFraction * 100.0;
  // A missing speed and a speed code of 4 or more both read "unknown" here; only the "speed" key,
  // null or a number, tells the two cases apart.
  j["speed_name"] = std::string(s.speed ? speed_name(*s.speed) : std::string_view("unknown"));
  return j;
}

}  // namespace zub::proto
