// The simulated board under the throughput probe: the host's sequence run through the UsbHost
// interface on the simulator's clock, the counters it reads before and after, and the knobs.
#include <cstdint>

#include <gtest/gtest.h>

#include "sim/stream_support.hpp"

namespace zub::sim {
namespace {

using test::StreamBoard;
using namespace std::chrono_literals;

// Each read asks for 524,288 bytes. The second test's upper bound allows for one such read beyond
// its limit.
constexpr size_t kProbeTransfer = 524'288;

// Result of one run_probe call. seconds spans from the start time through the drain, host_bytes
// sums the lengths of successful completions, and read_errors counts failed reads during
// measurement only.
struct ProbeRun {
  double seconds = 0;
  uint64_t host_bytes = 0;
  uint64_t read_errors = 0;
  // Each advance is after minus before in uint32_t, so a counter that wraps once still gives the
  // true advance: from 0xFFFF0000 to 0x00010000 the difference is 0x20000.
  uint32_t bytes = 0, packets = 0, seq = 0, drops = 0;  // counter advances
};

// What the host does: arm, queue eight reads, measure, stop, drain 300 ms, cancel.
ProbeRun run_probe(StreamBoard& board, std::chrono::milliseconds measure) {
  board.write({0x03, 0x00});
  board.write({0x03, 0x08});
  EXPECT_TRUE(board.device().control_out(0x79, 1, 0, {}, 500ms).ok());
  const uint8_t param[4] = {0xFF, 0x0F, 0x00, 0x00};
  // The four bytes of param go to addresses 0x04 to 0x07 in order, one write each.
  for (uint8_t i = 0; i < 4; ++i) board.write({static_cast<uint8_t>(0x04 + i), param[i]});
  auto queue = board.device().open_bulk(0x81);
  // All eight reads are queued, and the counters snapshotted, before the write made at the start
  // time, so neither misses anything sent after it.
  for (size_t slot = 0; slot < 8; ++slot) queue->submit(slot, kProbeTransfer);
  const CaptureCounters before = board.counters();
  ProbeRun run;
  test::StreamClock& clock = board.clock();
  const auto start = clock.now();
  board.write({0x03, 0x0A});
  // The loop is timed by the simulated clock. An empty next_completion after its 100 ms wait just
  // loops again.
  while (clock.now() < start + measure) {
    auto completion = queue->next_completion(100ms);
    if (!completion) continue;
    if (completion->result.ok()) {
      run.host_bytes += completion->result.length;
    } else {
      ++run.read_errors;
    }
    // The slot is resubmitted whether or not the read failed, which keeps eight reads in flight.
    queue->submit(completion->slot, kProbeTransfer);
  }
  board.write({0x03, 0x00});
  // After the stop write, completions keep being collected for 300 ms so that bytes still in
  // transit reach host_bytes. Failures in this phase are not counted.
  const auto drain_end = clock.now() + 300ms;
  while (clock.now() < drain_end) {
    auto completion = queue->next_completion(50ms);
    if (!completion) continue;
    if (completion->result.ok()) run.host_bytes += completion->result.length;
    queue->submit(completion->slot, kProbeTransfer);
  }
  run.seconds = std::chrono::duration<double>(clock.now() - start).count();
  // Every pending read is cancelled and waited out before release, which must then report no
  // transfer left in flight.
  queue->cancel_all();
  while (queue->pending() != 0) queue->next_completion(50ms);
  EXPECT_EQ(queue->release(50ms), 0u);
  const CaptureCounters after = board.counters();
  run.bytes = after.bytes - before.bytes;
  run.packets = after.packets - before.packets;
  run.seq = after.seq - before.seq;
  run.drops = after.drops - before.drops;
  return run;
}

TEST(SimProbe, FillsReadsAtTheConfiguredRateWithConsistentCounters) {
  SimBoardConfig config;
  config.probe_rate_mbps = 35;
  StreamBoard board(config, {}, false);
  const ProbeRun run = run_probe(board, 2s);
  EXPECT_EQ(run.read_errors, 0u);
  EXPECT_EQ(run.drops, 0u);
  EXPECT_EQ(run.bytes, run.host_bytes) << "every byte the board counted reached the host after the drain";
  EXPECT_EQ(run.packets, run.seq);
  // Integer division: each counted packet stands for 4096 bytes.
  EXPECT_EQ(run.packets, run.bytes / 4096);
  // The measured time includes the drain, in which nothing new is sent.
  const double mbps = run.bytes / run.seconds / 1e6;
  // The run lasts about 2 s of measurement plus the 0.3 s drain, so 35 configured gives roughly 35
  // × 2 / 2.3 ≈ 30.43. The bounds allow ±3%, about 29.52 to 31.35.
  EXPECT_GT(mbps, 35 * 2.0 / 2.3 * 0.97);
  EXPECT_LT(mbps, 35 * 2.0 / 2.3 * 1.03);
  EXPECT_EQ(board.host().enumerate().at(0).speed, platform::UsbSpeed::High);
}

TEST(SimProbe, RateIsThrottledSoTheByteCounterWrapsAtMostOnce) {
  SimBoardConfig config;
  config.probe_rate_mbps = 500;
  StreamBoard board(config, {}, false);
  const ProbeRun run = run_probe(board, 1s);
  // With 500 configured, the delivered bytes must still fall between 60,000,000 and 70,000,000,
  // plus one read.
  EXPECT_LE(run.host_bytes, uint64_t{70'000'000} + kProbeTransfer);
  EXPECT_GT(run.host_bytes, uint64_t{60'000'000});
}

TEST(SimProbe, FaultKnobs) {
  SimProbeConfig extra;
  extra.extra_bytes = 100'000;
  SimProbeConfig drops;
  drops.drops = 3;
  SimProbeConfig skew;
  skew.seq_skew = 2;
  SimProbeConfig failing;
  failing.failed_completions = 2;
  SimProbeConfig wrap;
  wrap.start_counters = 0xFFFF0000u;
  for (const auto& [name, probe] : std::initializer_list<std::pair<const char*, SimProbeConfig>>{
           {"extra bytes", extra}, {"drops", drops}, {"seq skew", skew}, {"failing reads", failing},
           {"counters near the wrap", wrap}}) {
    SCOPED_TRACE(name);
    SimBoardConfig config;
    config.probe = probe;
    StreamBoard board(config, {}, false);
    const ProbeRun run = run_probe(board, 1s);
    // Each case sets one knob and leaves the others at zero, so the other checks reduce to plain
    // equalities. For example, extra_bytes 100,000 makes the board count 100,000 more bytes than
    // the host received.
    EXPECT_EQ(run.bytes, run.host_bytes + probe.extra_bytes);
    EXPECT_EQ(run.drops, probe.drops);
    EXPECT_EQ(run.seq, run.packets + probe.seq_skew);
    EXPECT_EQ(run.read_errors, probe.failed_completions);
    EXPECT_GT(run.host_bytes, 30'000'000u);
    if (probe.start_counters) {
      // The counters start 65,536 below 2^32, so after more than 30,000,000 bytes the byte counter
      // has wrapped and ends below its start.
      EXPECT_LT(board.counters().bytes, *probe.start_counters) << "the byte counter wrapped";
    }
  }
}

}  // namespace
}  // namespace zub::sim
