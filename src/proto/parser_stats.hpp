// Counters a record parser keeps about the stream it has read, and their JSON view.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace zub::proto {

struct ParserStats {
  uint64_t bytes_in = 0;  // handed to the parser, used or not (saturating)
  uint64_t records = 0;
  uint64_t transactions = 0;
  uint64_t packets = 0;
  uint64_t sync_records = 0;
  uint64_t io_events = 0;
  uint64_t bus_events = 0;
  uint64_t overflow_reports = 0;
  uint64_t dropped_reports = 0;
  uint64_t dropped_packets = 0;  // saturating
  uint64_t group_errors = 0;     // kept for the JSON form; nothing counts it
  uint64_t junk_bytes = 0;       // skipped as junk or cut from an oversized backlog
  uint64_t junk_spots = 0;       // 4-byte junk steps
  uint64_t unknown_records = 0;
  uint64_t crc_errors = 0;
  uint64_t pid_errors = 0;
  uint64_t incomplete = 0;
  uint64_t transaction_errors = 0;
  uint64_t sof_packets = 0;
  uint64_t data_packets = 0;
  uint64_t data_bytes = 0;
  std::array<uint64_t, 8> e4_reasons{};  // overflow records per reason bit
  std::array<uint64_t, 4> e5_flags{};    // dropped records per flag bit
  uint8_t sdram_usage = 0;               // last buffer fill level (1/64 units)
  std::optional<uint64_t> sdram_usage_ts;
  std::optional<uint8_t> speed;  // from the last bus event with id 10
  std::optional<uint64_t> last_ts;
  uint64_t resyncs = 0;  // losses of sync

  friend bool operator==(const ParserStats&, const ParserStats&) = default;
};

// Every field under its own name plus "sdram_bytes", "sdram_pct" and "speed_name".
nlohmann::json parser_stats_json(const ParserStats& stats);

}  // namespace zub::proto
