// The throughput probe's board sequence and reads, on simulator registers with a scripted
// bulk IN on the fake clock.
#include "capture/probe.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "capture/probe_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using test::ProbeRig;

// One probe read's length as a double, used to bound the fake time of a single extra read: at a
// rate of r bytes per second a read adds kReadBytes / r seconds.
constexpr double kReadBytes = static_cast<double>(kProbeTransferBytes);

// Keeps, in trace order, each line that begins with any of the heads. rfind(head, 0) == 0 is a
// prefix test, and the break stops a line that matches two heads from being added twice. No heads,
// or no matching lines, gives an empty vector.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::initializer_list<const char*> heads) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (const char* head : heads) {
      if (line.rfind(head, 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

// The trace is checked in two parts. First comes an exact prefix of setup writes and the SET_MODE
// request. Then, out of the rest, only the PROBE_CTRL writes, the requests and the counter reads
// are picked, so any other lines between them do not affect the result.
TEST(ThroughputProbe, BoardSequenceAndReport) {
  ProbeRig rig;
  rig.stream().rate = 60e6;
  const ProbeReport report = run_throughput_probe(rig.board(), 1.0);

  const auto trace = rig.trace();
  const std::vector<std::string> head = {
      "write 08=E2 09=00", "write 03=00", "write 03=08", "request 0x79 value=0x0001 index=0x0000",
      "write 04=FF",       "write 05=0F", "write 06=00", "write 07=00",
  };
  // Guards the iterator arithmetic on the next line, since begin() + head.size() would run past
  // end() on a shorter trace.
  ASSERT_GE(trace.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + static_cast<long>(head.size())), head);
  // Counters before streaming starts and after it stopped; SET_MODE run and SET_IDLE last.
  const std::vector<std::string> tail = {"write 03=0A", "write 03=00", "request 0x79 value=0x0001 index=0x0000",
                                         "request 0x78 value=0x0000 index=0x0000"};
  // Only the lines after the fixed head are searched, so the head's own write 03 lines and its
  // SET_MODE request are not counted twice.
  const auto marks = lines_starting(std::vector<std::string>(trace.begin() + static_cast<long>(head.size()), trace.end()),
                                    {"write 03", "request", "read 34"});
  // The counter read covers the eight registers 0x34 to 0x3B. It is taken once before PROBE_CTRL
  // goes to 0x0A and once after it returns to 0x00.
  EXPECT_EQ(marks, (std::vector<std::string>{"read 34 35 36 37 38 39 3A 3B", tail[0], tail[1],
                                             "read 34 35 36 37 38 39 3A 3B", tail[2], tail[3]}));
  EXPECT_EQ(rig.model().direct_register(0x03), 0x00);
  EXPECT_EQ(rig.model().capture_registers().capture_ctrl(), 0x00);

  const test::ScriptedStream& s = rig.stream();
  // Eight reads stay queued: each completion is queued again before the next wait.
  EXPECT_EQ(s.fewest_pending_while_streaming, kProbeTransfers);
  // The first kProbeTransfers submits, plus one more per streamed read. With 8 transfers and 700
  // streamed reads, submits is 708.
  EXPECT_EQ(s.submits, kProbeTransfers + s.streamed_reads);
  EXPECT_EQ(s.bad_lengths, 0u);
  EXPECT_TRUE(s.cancelled);
  // release_timeout is set only by release(), so no value means release was never needed: every
  // read came back after the cancel.
  EXPECT_FALSE(s.release_timeout.has_value());
  EXPECT_TRUE(s.destroyed);

  // No read fails here, so every streamed read delivered kProbeTransferBytes to the host.
  EXPECT_EQ(report.host_bytes, s.streamed_reads * kProbeTransferBytes);
  EXPECT_EQ(report.hardware_bytes, report.host_bytes);
  // The rig counts bytes / 4096 frames per read, so packets equals reads times kProbeTransferBytes
  // / 4096.
  EXPECT_EQ(report.packets, s.streamed_reads * kProbeTransferBytes / 4096);
  EXPECT_EQ(report.seq, report.packets);
  EXPECT_EQ(report.drops, 0u);
  EXPECT_EQ(report.read_errors, 0u);
  EXPECT_EQ(report.link_speed, "high");
  // One second of reads, perhaps one read past it, then the 300 ms drain.
  EXPECT_GE(report.seconds, 1.3);
  // The 1e-9 absorbs the rounding of each read's duration to whole nanoseconds on the fake clock.
  EXPECT_LT(report.seconds, 1.3 + kReadBytes / 60e6 + 1e-9);
  // Bytes move only during the 1 s of streaming, but seconds also includes the drain, so 60 MB/s
  // reads as about 46.2.
  EXPECT_NEAR(report.mbps, 60.0 / 1.3, 1.0);
  EXPECT_EQ(report.verdict, "PASS");
  EXPECT_TRUE(report.checks.rate_good);
}

// Each row pairs a requested time with the clamped time the probe is expected to use. The report's
// seconds add the 0.3 s drain and at most one more read to that time.
TEST(ThroughputProbe, MeasuringTimeIsClamped) {
  struct Case {
    double requested;
    double measured;
  };
  const Case cases[] = {{0.2, 1}, {600, 60}, {std::numeric_limits<double>::quiet_NaN(), 3}, {2.5, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    ProbeRig rig;
    rig.stream().rate = 200e6;  // reads of 2.6 ms
    const ProbeReport report = run_throughput_probe(rig.board(), c.requested);
    EXPECT_GE(report.seconds, c.measured + 0.3);
    EXPECT_LT(report.seconds, c.measured + 0.3 + kReadBytes / 200e6 + 1e-9);
  }
}

// Every tenth streamed read ends with a stall and zero bytes. The rig's count() is not called for
// those reads, so the host bytes and the board's bytes both skip them and bytes_match stays true.
// For example, 700 streamed reads give 70 read errors.
TEST(ThroughputProbe, ReadErrorsAreCountedAndFail) {
  ProbeRig rig;
  rig.stream().rate = 60e6;
  rig.stream().fail_every = 10;
  const ProbeReport report = run_throughput_probe(rig.board(), 1.0);
  const test::ScriptedStream& s = rig.stream();
  // Guarantees at least one failed read, so the expected count below is not trivially zero.
  ASSERT_GE(s.streamed_reads, 10u);
  EXPECT_EQ(report.read_errors, s.streamed_reads / 10);
  // A failed read is queued again like any other.
  EXPECT_EQ(s.submits, kProbeTransfers + s.streamed_reads);
  EXPECT_EQ(s.fewest_pending_while_streaming, kProbeTransfers);
  EXPECT_TRUE(report.checks.bytes_match);
  EXPECT_FALSE(report.checks.no_read_errors);
  EXPECT_EQ(report.verdict, "FAIL");
}

// The knobs move only the board's counters on each read, never the bytes delivered to the host.
// Extra bytes break bytes_match, an extra seq breaks packets_match_seq, and drops break no_drops,
// while the other checks stay true.
TEST(ThroughputProbe, BoardCountersDisagreeing) {
  struct Case {
    const char* name;
    uint32_t extra_bytes;
    uint32_t extra_seq;
    uint32_t drops;
    ProbeChecks checks;
  };
  const Case cases[] = {
      {"bytes", 20'000, 0, 0, {false, true, true, true, true, true}},
      {"seq", 0, 1, 0, {true, false, true, true, true, true}},
      {"drops", 0, 0, 2, {true, true, false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    rig.stream().rate = 60e6;
    rig.stream().extra_board_bytes = c.extra_bytes;
    rig.stream().extra_seq = c.extra_seq;
    rig.stream().drops_per_read = c.drops;
    const ProbeReport report = run_throughput_probe(rig.board(), 1.0);
    EXPECT_EQ(report.checks, c.checks);
    // count() runs once per streamed read, so the drop total is the per-read drops times the
    // number of streamed reads.
    EXPECT_EQ(report.drops, uint64_t{c.drops} * rig.stream().streamed_reads);
    EXPECT_EQ(report.verdict, "FAIL");
  }
}

// All four counters start close enough to 2^32 that they wrap during the probe. The report must
// still show only what moved during the probe: bytes equal to the streamed reads' bytes and no
// drops.
TEST(ThroughputProbe, CountersWrappingDuringTheProbe) {
  ProbeRig rig;
  rig.stream().rate = 60e6;
  rig.change([](sim::CaptureCounters& c) {
    c.bytes = 0xFFFF0000u;
    c.packets = 0xFFFFFFF0u;
    c.seq = 0xFFFFFFF0u;
    c.drops = 0xFFFFFFFFu;
  });
  const ProbeReport report = run_throughput_probe(rig.board(), 1.0);
  EXPECT_EQ(report.hardware_bytes, rig.stream().streamed_reads * kProbeTransferBytes);
  EXPECT_EQ(report.packets, rig.stream().streamed_reads * kProbeTransferBytes / 4096);
  EXPECT_EQ(report.seq, report.packets);
  EXPECT_EQ(report.drops, 0u);
  EXPECT_EQ(report.verdict, "PASS");
}

TEST(ThroughputProbe, LinkSpeedComesFromTheBoard) {
  // The link speed string replaces only the device summary's speed, and the report takes it from
  // there.
  ProbeRig rig("full");
  rig.stream().rate = 1.2e6;  // 0.92 MB/s over the measuring time and the drain
  const ProbeReport report = run_throughput_probe(rig.board(), 1.0);
  EXPECT_EQ(report.link_speed, "full");
  // The measured rate misses the rate_good mark for a full-speed link, but, as the verdict table
  // shows, it is still a PASS.
  EXPECT_FALSE(report.checks.rate_good);
  EXPECT_EQ(report.verdict, "PASS");
}

// With hang set, cancel_all leaves the reads in flight. The probe waits for them, gives up, and
// calls release, which reports all kProbeTransfers reads as still in flight before the Timeout
// error is raised.
TEST(ThroughputProbe, ReadsNeverReturnedAfterCancelAreLeftToTheUsbLayer) {
  ProbeRig rig;
  rig.stream().rate = 60e6;
  rig.stream().hang = true;
  EXPECT_CORE_ERROR(run_throughput_probe(rig.board(), 1.0), ErrorKind::Timeout,
                    "probe transfers did not complete after cancel");
  const test::ScriptedStream& s = rig.stream();
  EXPECT_TRUE(s.cancelled);
  ASSERT_TRUE(s.release_timeout.has_value());
  EXPECT_EQ(s.left_in_flight, kProbeTransfers);
  EXPECT_TRUE(s.destroyed);
  // Streaming stopped before the cancel; no counter read or idle request after it.
  EXPECT_EQ(rig.model().direct_register(0x03), 0x00);
  const auto marks = lines_starting(rig.trace(), {"write 03=0A", "write 03=00", "read 34", "request 0x78"});
  // The last marked line is the write that stops streaming, not a counter read or the SET_IDLE
  // request.
  EXPECT_EQ(marks.back(), "write 03=00");
  // Only the counter read taken before streaming started appears.
  EXPECT_EQ(lines_starting(rig.trace(), {"read 34"}).size(), 1u);
  // 1 s, the drain, 5 s of waiting for the cancelled reads.
  EXPECT_GE(rig.clock().elapsed(), 6300ms);
  // The upper bound leaves room for at most one read past the measuring time.
  EXPECT_LT(rig.clock().elapsed(), 6400ms);
}

// Each case stalls one control OUT request with a given request number and value. SET_MODE fails
// before any read is queued. The stall on 0x7C fails after all reads are queued but before
// streaming starts, so PROBE_CTRL keeps the 0x08 written during setup.
TEST(ThroughputProbe, EarlyFailures) {
  auto rule = [](sim::SimOp op, uint8_t request, std::optional<uint16_t> value) {
    sim::FaultRule r = test::fault(op, request, test::action(sim::FaultActionKind::Stall));
    r.value = value;
    return r;
  };
  struct Case {
    const char* name;
    sim::FaultRule rule;
    const char* message;
    size_t submits;      // reads queued before the failure
    uint8_t probe_ctrl;  // PROBE_CTRL afterwards
  };
  const Case cases[] = {
      {"SET_MODE", rule(sim::SimOp::CtrlOut, 0x79, 1), "vendor request 0x79: endpoint stalled", 0, 0x08},
      {"counters before", rule(sim::SimOp::CtrlOut, 0x7C, 1), "vendor request 0x7C: endpoint stalled",
       kProbeTransfers, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig("high", {c.rule});
    EXPECT_CORE_ERROR(run_throughput_probe(rig.board(), 1.0), ErrorKind::Protocol, c.message);
    EXPECT_EQ(rig.stream().submits, c.submits);
    // The bulk queue exists only if reads were submitted, so it is destroyed in exactly those
    // cases.
    EXPECT_EQ(rig.stream().destroyed, c.submits > 0);
    EXPECT_EQ(rig.model().direct_register(0x03), c.probe_ctrl);
  }
}

}  // namespace
}  // namespace zub::capture
