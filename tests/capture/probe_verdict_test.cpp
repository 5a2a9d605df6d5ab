// The probe's verdict as a table over the measured numbers, and its report JSON.
#include "capture/probe_verdict.hpp"

#include <gtest/gtest.h>

#include "capture/probe.hpp"

namespace zub::capture {
namespace {

// One decimal megabyte. MB/s in these tests means 1e6 bytes per second.
constexpr uint64_t kMB = 1'000'000;

// A consistent measurement over 2 s moving `mbps` MB/s on the given link.
ProbeMeasurement clean(const char* link, double mbps) {
  ProbeMeasurement m;
  m.seconds = 2.0;
  // The cast truncates, so the rate check in RatesByLinkSpeed recomputes mbps through the same
  // cast. For example, 29.9 gives 59,800,000 bytes and 29.9 MB/s.
  m.hardware_bytes = static_cast<uint64_t>(mbps * 2 * kMB);
  m.host_bytes = m.hardware_bytes;
  m.packets = 1000;
  m.seq = 1000;
  m.link_speed = link;
  return m;
}

// The rows bracket each link's marks. On a high link, 38 is good and 35 is not; 30 is normal and
// 29.9 is not; 22.5 is a WARN and 22.4 a FAIL. Link names that are not matched, compared
// case-sensitively as "HIGH" shows, get both rate checks true.
TEST(ProbeVerdict, RatesByLinkSpeed) {
  struct Case {
    const char* link;
    double mbps;
    const char* verdict;
    bool rate_good;
    bool rate_normal;
  };
  const Case cases[] = {
      {"high", 40, "PASS", true, true},       {"high", 38, "PASS", true, true},
      {"high", 35, "PASS", false, true},      {"high", 30, "PASS", false, true},
      {"high", 29.9, "WARN", false, false},   {"high", 25, "WARN", false, false},
      {"high", 22.5, "WARN", false, false},   {"high", 22.4, "FAIL", false, false},
      {"high", 20, "FAIL", false, false},     {"full", 1.2, "PASS", true, true},
      {"full", 0.9, "PASS", false, true},     {"full", 0.7, "WARN", false, false},
      {"full", 0.5, "FAIL", false, false},    {"super", 160, "PASS", true, true},
      {"super", 120, "PASS", false, true},    {"super", 80, "WARN", false, false},
      {"super", 70, "FAIL", false, false},    {"super_plus", 150, "PASS", true, true},
      {"super_plus", 76, "WARN", false, false}, {"super_plus", 74, "FAIL", false, false},
      // Links without rates pass on the consistency checks alone.
      {"low", 0, "PASS", true, true},         {"unknown", 0.001, "PASS", true, true},
      {"", 5, "PASS", true, true},            {"HIGH", 1, "PASS", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " " + std::to_string(c.mbps));
    const ProbeReport report = judge_probe(clean(c.link, c.mbps));
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.checks.rate_good, c.rate_good);
    EXPECT_EQ(report.checks.rate_normal, c.rate_normal);
    EXPECT_TRUE(report.checks.bytes_match && report.checks.packets_match_seq && report.checks.no_drops &&
                report.checks.no_read_errors);
    // mbps is host bytes / seconds / 1e6. For example, 80,000,000 bytes over 2 s gives 40.0.
    EXPECT_DOUBLE_EQ(report.mbps, static_cast<double>(static_cast<uint64_t>(c.mbps * 2 * kMB)) / 2 / 1e6);
  }
}

// At 200 MB/s the rate checks hold on every link, so the FAIL comes from the single consistency
// check each case spoils.
TEST(ProbeVerdict, EachFailedCheckFailsAtAnyRate) {
  struct Case {
    const char* name;
    std::function<void(ProbeMeasurement&)> spoil;
    ProbeChecks checks;  // the consistency checks expected; the rate checks are true
  };
  const Case cases[] = {
      {"host short", [](ProbeMeasurement& m) { m.host_bytes = m.hardware_bytes - 2'000'000 - 8193; },
       {false, true, true, true, true, true}},
      {"host over", [](ProbeMeasurement& m) { m.host_bytes = m.hardware_bytes + 2'000'000 + 8193; },
       {false, true, true, true, true, true}},
      {"packets ahead of seq", [](ProbeMeasurement& m) { m.packets += 1; }, {true, false, true, true, true, true}},
      {"one drop", [](ProbeMeasurement& m) { m.drops = 1; }, {true, true, false, true, true, true}},
      {"one read error", [](ProbeMeasurement& m) { m.read_errors = 1; }, {true, true, true, false, true, true}},
  };
  // The low and unknown links are included, so a failed consistency check is shown to fail even
  // where rate checks do not apply.
  for (const char* link : {"high", "full", "super", "super_plus", "low", "unknown"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(link) + ": " + c.name);
      // 200 MB/s over 2 s: 400 MB, so the byte tolerance is 2,000,000 + 8192.
      ProbeMeasurement m = clean(link, 200);
      c.spoil(m);
      const ProbeReport report = judge_probe(m);
      EXPECT_EQ(report.verdict, "FAIL");
      EXPECT_EQ(report.checks, c.checks);
    }
  }
}

// The rows bound the tolerance at 0.5% of the hardware bytes plus 8192, in either direction. At
// 1,000,000 bytes, 13,192 passes and 13,193 fails. With zero hardware bytes, only the 8192 is
// left.
TEST(ProbeVerdict, ByteToleranceEdges) {
  struct Case {
    uint64_t hardware;
    uint64_t host;
    bool match;
  };
  const Case cases[] = {
      {0, 0, true},
      {0, 8192, true},
      {0, 8193, false},
      {1'000'000, 1'000'000 + 5000 + 8192, true},
      {1'000'000, 1'000'000 + 5000 + 8193, false},
      {1'000'000, 1'000'000 - 5000 - 8192, true},
      {1'000'000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hardware) + " vs " + std::to_string(c.host));
    // The low link keeps the rate checks true, so the verdict follows bytes_match alone.
    ProbeMeasurement m = clean("low", 0);
    m.hardware_bytes = c.hardware;
    m.host_bytes = c.host;
    const ProbeReport report = judge_probe(m);
    EXPECT_EQ(report.checks.bytes_match, c.match);
    EXPECT_EQ(report.verdict, c.match ? "PASS" : "FAIL");
  }
}

// A zero time is raised to 0.001 s, so 1000 bytes give 1e6 bytes per second, 1.0 MB/s, with no
// division by zero.
TEST(ProbeVerdict, SecondsHaveAFloor) {
  ProbeMeasurement m = clean("high", 0);
  m.seconds = 0;
  m.hardware_bytes = 1000;
  m.host_bytes = 1000;
  const ProbeReport report = judge_probe(m);
  EXPECT_DOUBLE_EQ(report.seconds, 0.001);
  EXPECT_DOUBLE_EQ(report.mbps, 1.0);
}

TEST(ProbeVerdict, ReportJson) {
  // 25 MB/s on a high link lies between 22.5 and 30, so the verdict is WARN with both rate checks
  // false. The byte counts are 25 × 2 × 1e6.
  ProbeMeasurement m = clean("high", 25);
  m.read_errors = 0;
  m.drops = 0;
  const ProbeReport report = judge_probe(m);
  const nlohmann::json expected = {
      {"seconds", 2.0},
      {"host_bytes", 50'000'000},
      {"hardware_bytes", 50'000'000},
      {"packets", 1000},
      {"seq", 1000},
      {"drops", 0},
      {"read_errors", 0},
      {"mbps", 25.0},
      {"link_speed", "high"},
      {"verdict", "WARN"},
      {"checks",
       {{"bytes_match", true},
        {"packets_match_seq", true},
        {"no_drops", true},
        {"no_read_errors", true},
        {"rate_good", false},
        {"rate_normal", false}}},
  };
  EXPECT_EQ(probe_report_json(report), expected);
}

// Finite values are clamped to the range 1 to 60, so -3 and 0 give 1. NaN and both infinities give
// 3.
TEST(ProbeDuration, ClampedAndNonFiniteIsThreeSeconds) {
  struct Case {
    double requested;
    double measured;
  };
  const Case cases[] = {
      {0.2, 1},   {600, 60}, {1, 1}, {60, 60}, {5.5, 5.5}, {-3, 1}, {0, 1},
      {std::numeric_limits<double>::quiet_NaN(), 3},
      {std::numeric_limits<double>::infinity(), 3},
      {-std::numeric_limits<double>::infinity(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_DOUBLE_EQ(probe_measure_seconds(c.requested), c.measured);
  }
}

}  // namespace
}  // namespace zub::capture
