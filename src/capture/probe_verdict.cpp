// The probe's verdict and report JSON: pure arithmetic on what was measured.
#include "capture/probe_verdict.hpp"

#include <algorithm>
#include <cmath>

namespace zub::capture {

namespace {

// Host and board count at slightly different moments, so a small difference is no fault.
constexpr double kBytesTolerance = 0.005;
// Absolute bytes allowed on top of the relative tolerance: for 1,000,000 hardware bytes the host
// may differ by 0.005 × 1,000,000 + 8192 = 13192 bytes.
constexpr double kBytesSlack = 8192;
// At high speed (normal 30) a consistent run at 22.5 MB/s or more gets WARN.
constexpr double kWarnShareOfNormal = 0.75;

}  // namespace

// Names match exactly, so case matters. An unknown name gives {0, 0}, which every nonnegative rate
// meets, so such a link passes on the consistency checks alone.
LinkRates link_rates(std::string_view link_speed) {
  if (link_speed == "high") return {38, 30};
  if (link_speed == "full") return {1, 0.8};
  if (link_speed == "super" || link_speed == "super_plus") return {150, 100};
  return {0, 0};
}

ProbeReport judge_probe(const ProbeMeasurement& measured) {
  ProbeReport report;
  // The floor keeps the division below finite: a measured 0 s becomes 0.001 s.
  report.seconds = std::max(measured.seconds, kMinProbeSeconds);
  report.host_bytes = measured.host_bytes;
  report.hardware_bytes = measured.hardware_bytes;
  report.packets = measured.packets;
  report.seq = measured.seq;
  report.drops = measured.drops;
  report.read_errors = measured.read_errors;
  report.link_speed = measured.link_speed;
  // The rate comes from the board's byte advance, not the host's. For example, 90,000,000 bytes
  // over 3 s gives 30 MB/s.
  report.mbps = static_cast<double>(measured.hardware_bytes) / report.seconds / 1e6;

  const LinkRates rates = link_rates(measured.link_speed);
  const double host = static_cast<double>(measured.host_bytes);
  const double hardware = static_cast<double>(measured.hardware_bytes);
  ProbeChecks& checks = report.checks;
  checks.bytes_match = std::fabs(host - hardware) <= kBytesTolerance * hardware + kBytesSlack;
  // Every packet the board counted should also have advanced its sequence counter by one.
  checks.packets_match_seq = measured.packets == measured.seq;
  checks.no_drops = measured.drops == 0;
  checks.no_read_errors = measured.read_errors == 0;
  checks.rate_good = report.mbps >= rates.good;
  checks.rate_normal = report.mbps >= rates.normal;

  const bool consistent = checks.bytes_match && checks.packets_match_seq && checks.no_drops && checks.no_read_errors;
  if (!consistent) {
    report.verdict = "FAIL";
  } else if (checks.rate_normal) {
    report.verdict = "PASS";
  } else if (report.mbps >= kWarnShareOfNormal * rates.normal) {
    report.verdict = "WARN";
  } else {
    report.verdict = "FAIL";
  }
  return report;
}

// Keys come out in nlohmann's sorted order, "checks" included.
nlohmann::json probe_report_json(const ProbeReport& report) {
  const ProbeChecks& checks = report.checks;
  return nlohmann::json{
      {"seconds", report.seconds},
      {"host_bytes", report.host_bytes},
      {"hardware_bytes", report.hardware_bytes},
      {"packets", report.packets},
      {"seq", report.seq},
      {"drops", report.drops},
      {"read_errors", report.read_errors},
      {"mbps", report.mbps},
      {"link_speed", report.link_speed},
      {"verdict", report.verdict},
      {"checks",
       {
           {"bytes_match", checks.bytes_match},
           {"packets_match_seq", checks.packets_match_seq},
           {"no_drops", checks.no_drops},
           {"no_read_errors", checks.no_read_errors},
           {"rate_good", checks.rate_good},
           {"rate_normal", checks.rate_normal},
       }},
  };
}

}  // namespace zub::capture
