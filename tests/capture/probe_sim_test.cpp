// The throughput probe end to end on the simulated board, which streams on its own clock.
#include <gtest/gtest.h>

#include "capture/hw_test_support.hpp"
#include "capture/probe.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using base::ErrorKind;
using test::CaptureBoard;

bool consistent(const ProbeChecks& checks) {
  return checks.bytes_match && checks.packets_match_seq && checks.no_drops && checks.no_read_errors;
}

TEST(ProbeOnSimulator, VerdictFollowsTheRate) {
  // The time measured includes the 300 ms drain, in which nothing new streams: 1 s at 50 MB/s
  // reads as 38.5 MB/s and at 32 MB/s as 24.6 MB/s, both clear of 30 and of 22.5.
  struct Case {
    const char* verdict;
    double rate;
  };
  for (const Case& c : {Case{"PASS", 50}, Case{"WARN", 32}}) {
    SCOPED_TRACE(c.verdict);
    CaptureBoard sim({}, [&](sim::SimBoardConfig& config) { config.probe_rate_mbps = c.rate; });
    const ProbeReport report = run_throughput_probe(sim.board(), 1.0);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_TRUE(consistent(report.checks));
    EXPECT_EQ(report.host_bytes, report.hardware_bytes);
    EXPECT_EQ(report.link_speed, "high");
    EXPECT_NEAR(report.seconds, 1.3, 0.02);
    EXPECT_NEAR(report.mbps, c.rate / 1.3, c.rate / 1.3 * 0.03);
    EXPECT_EQ(sim.model().direct_register(0x03), kProbeOff);
    EXPECT_EQ(sim.sim().host().bulk_transfers_for_test(), 0u) << "every read ended and was freed";
  }
}

TEST(ProbeOnSimulator, BoardKnobs) {
  struct Case {
    const char* name;
    std::function<void(sim::SimProbeConfig&)> tune;
    const char* verdict;
    ProbeChecks checks;
  };
  const Case cases[] = {
      {"extra bytes", [](sim::SimProbeConfig& p) { p.extra_bytes = 1'000'000; }, "FAIL",
       {false, true, true, true, true, true}},
      {"drops", [](sim::SimProbeConfig& p) { p.drops = 3; }, "FAIL", {true, true, false, true, true, true}},
      {"seq skew", [](sim::SimProbeConfig& p) { p.seq_skew = 2; }, "FAIL", {true, false, true, true, true, true}},
      {"failing reads", [](sim::SimProbeConfig& p) { p.failed_completions = 1; }, "FAIL",
       {true, true, true, false, true, true}},
      {"counters wrap", [](sim::SimProbeConfig& p) { p.start_counters = 0xFFFF0000u; }, "PASS",
       {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBoard sim({}, [&](sim::SimBoardConfig& config) {
      config.probe_rate_mbps = 60;
      c.tune(config.probe);
    });
    const ProbeReport report = run_throughput_probe(sim.board(), 1.0);
    EXPECT_EQ(report.verdict, c.verdict);
    EXPECT_EQ(report.checks, c.checks);
    EXPECT_GT(report.hardware_bytes, 40'000'000u);
  }
}

TEST(ProbeOnSimulator, ReadsThatNeverEndAreLeftWithTheirBuffers) {
  CaptureBoard sim({test::fault(sim::SimOp::BulkIn, std::nullopt, test::action(sim::FaultActionKind::Hang))});
  EXPECT_CORE_ERROR(run_throughput_probe(sim.board(), 1.0), ErrorKind::Timeout,
                    "probe transfers did not complete after cancel");
  EXPECT_EQ(sim.model().direct_register(0x03), kProbeOff);
  // The endpoints are gone, the reads are not: each keeps its buffer until it ends.
  EXPECT_EQ(sim.sim().host().bulk_transfers_for_test(), kProbeTransfers);
  EXPECT_EQ(sim.sim().host().complete_hung_transfers_for_test(), kProbeTransfers);
  EXPECT_EQ(sim.sim().host().bulk_transfers_for_test(), 0u);
}

}  // namespace
}  // namespace zub::capture
