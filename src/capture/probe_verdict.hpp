// The throughput probe's report: the link's rates, the checks and the verdict worked out from
// the measured numbers alone, and the report's JSON form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::capture {

// Rates in MB/s (1 MB = 1,000,000 bytes) a link of this speed should reach.
struct LinkRates {
  double good = 0;
  double normal = 0;
};

// "high", "full", "super" and "super_plus" have rates; any other speed name gets 0 and 0.
LinkRates link_rates(std::string_view link_speed);

// What one probe run measured; the counter figures are advances of the board's counters.
struct ProbeMeasurement {
  double seconds = 0;  // measuring period plus the drain
  uint64_t host_bytes = 0;
  uint64_t hardware_bytes = 0;
  uint64_t packets = 0;
  uint64_t seq = 0;
  uint64_t drops = 0;
  uint64_t read_errors = 0;
  std::string link_speed;
};

struct ProbeChecks {
  bool bytes_match = false;
  bool packets_match_seq = false;
  bool no_drops = false;
  bool no_read_errors = false;
  bool rate_good = false;
  bool rate_normal = false;

  bool operator==(const ProbeChecks&) const = default;
};

struct ProbeReport {
  double seconds = 0;  // at least 0.001
  uint64_t host_bytes = 0;
  uint64_t hardware_bytes = 0;
  uint64_t packets = 0;
  uint64_t seq = 0;
  uint64_t drops = 0;
  uint64_t read_errors = 0;
  double mbps = 0;
  std::string link_speed;
  std::string verdict;  // "PASS", "WARN" or "FAIL"
  ProbeChecks checks;
};

inline constexpr double kMinProbeSeconds = 0.001;

// The report of a measurement: the rate, the six checks and the verdict. "FAIL" unless the
// bytes, packet/sequence, drop and read-error checks all hold; then "PASS" at the normal rate,
// "WARN" at three quarters of it, else "FAIL". The good rate only feeds its check.
ProbeReport judge_probe(const ProbeMeasurement& measured);

// {"seconds", "host_bytes", "hardware_bytes", "packets", "seq", "drops", "read_errors",
// "mbps", "link_speed", "verdict", "checks": {the six booleans}}.
nlohmann::json probe_report_json(const ProbeReport& report);

}  // namespace zub::capture
