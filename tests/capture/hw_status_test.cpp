// Hardware status and counters as read from the board, the counters' JSON form, and the
// timestamp and counter blocks that share address 0xF5.
#include "capture/hw_status.hpp"

#include <gtest/gtest.h>

#include "capture/hw_settings.hpp"
#include "capture/hw_test_support.hpp"
#include "core/registers.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using test::CaptureBoard;
using test::get;
using test::Trace;

// Lets skip control-in transfers of request 0x7C through and makes the next one time out, once.
// Counting starts at 0, so a skip of 0 fails the very first read.
sim::FaultRule nth_read_times_out(uint64_t skip) {
  return test::fault(sim::SimOp::CtrlIn, 0x7C, test::action(sim::FaultActionKind::Timeout), 1, skip);
}

TEST(ReadHardwareStatus, ReadsFiveBytesInOrderAndSplitsTheBits) {
  CaptureBoard sim;
  // Switching to fs and enabling automatic capture first gives known values: control 0x11 and PHY
  // code 0x45.
  switch_phy_speed(sim.board(), 1);
  enable_capture(sim.board(), true);
  sim.change([](sim::CaptureRegisters& r) {
    r.set_io_levels(true, false);
    r.set_aux_status(0x06);
  });
  const size_t before = sim.trace().size();

  const HardwareStatus status = read_hardware_status(sim.board());

  auto lines = sim.trace();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
  Trace expected;
  // Five single reads in a fixed order: control 0xE2, status 0xE3, aux 0xEC, PHY code 0xE4 and PHY
  // status 0xE5.
  expected << get(0xE2) << get(0xE3) << get(0xEC) << get(0xE4) << get(0xE5);
  EXPECT_EQ(lines, expected.lines());

  HardwareStatus want;
  want.control = 0x11;
  want.status = 0x41;
  // status_bits[i] is bit i of the status byte, so 0x41 sets bits 0 and 6.
  want.status_bits = {true, false, false, false, false, false, true, false};
  want.io_levels = {true, false};
  want.aux_valid = true;
  // aux 0x06 splits into aux_low 0x02 and aux_bit2 true, since bit 2 of 0x06 is set.
  want.aux = 0x06;
  want.aux_low = 0x02;
  want.aux_bit2 = true;
  want.phy_code = 0x45;
  want.phy_status = 0x02;
  EXPECT_EQ(status, want);
}

TEST(ReadHardwareStatus, OnlyTheAuxReadMayFail) {
  {
    SCOPED_TRACE("AUX_STATUS read fails");
    // A skip of 2 fails the third read, the aux read at 0xEC.
    CaptureBoard sim({nth_read_times_out(2)});
    sim.change([](sim::CaptureRegisters& r) {
      r.set_io_levels(false, true);
      r.set_aux_status(0x07);
    });
    const HardwareStatus status = read_hardware_status(sim.board());
    // A failed aux read clears aux_valid and aux_bit2 instead of throwing. The fields from the
    // other registers still come through, including the fresh board's PHY code 0x48.
    EXPECT_FALSE(status.aux_valid);
    EXPECT_FALSE(status.aux_bit2);
    EXPECT_EQ(status.io_levels, (std::array<bool, 2>{false, true}));
    EXPECT_EQ(status.status, 0x80);
    EXPECT_EQ(status.phy_code, 0x48);
    EXPECT_EQ(sim.sim().count("ctrl-in"), 5u) << "the reads after AUX_STATUS still happen";
  }
  // A failure in any of the other four reads is thrown. A read count of skip + 1 shows nothing is
  // read after the failure.
  for (const uint64_t skip : {0u, 1u, 3u, 4u}) {
    SCOPED_TRACE(fmt::format("read {} fails", skip));
    CaptureBoard sim({nth_read_times_out(skip)});
    EXPECT_CORE_ERROR(read_hardware_status(sim.board()), ErrorKind::Timeout, "hardware read batch: transfer timed out");
    EXPECT_EQ(sim.sim().count("ctrl-in"), skip + 1);
  }
}

TEST(ReadHardwareCounters, ReadsThreeBatchesAndTheCounterBlock) {
  CaptureBoard sim;
  sim.change([](sim::CaptureRegisters& r) {
    auto& c = r.counters();
    c.packets = 0x04030201;
    c.bytes = 0xF4F3F2F1;
    c.drops = 0x00000007;
    c.seq = 0x80000001;
    c.capture_packets = 0x11223344;
    c.sdram_drops = 0xA0B0C0D0;
    c.events = 0xBEEF;
  });
  const HardwareCounters counters = read_hardware_counters(sim.board());

  Trace expected;
  // Three direct batches cover 0x34-0x3B, 0x44-0x47 and 0x50-0x53. The block at 0xF5 follows as
  // index writes plus ten data reads, 26 bytes in all.
  expected << "read 34 35 36 37 38 39 3A 3B" << "read 44 45 46 47" << "read 50 51 52 53"
           << "write 0A=01 08=F5" << "read 09 09 09 09 09 09 09 09 09 09";
  EXPECT_EQ(sim.trace(), expected.lines());
  // Bytes arrive low first, so 0x04030201 comes back exactly as written.
  EXPECT_EQ(counters, (HardwareCounters{0x04030201, 0xF4F3F2F1, 7, 0x80000001, 0x11223344, 0xA0B0C0D0, 0xBEEF}));

  // Keys come out sorted. Values at or above 2^31, such as seq 0x80000001 = 2147483649, stay
  // unsigned.
  EXPECT_EQ(hardware_counters_json(counters).dump(),
            R"({"bytes":4109628145,"capture_packets":287454020,"drops":7,"events":48879,)"
            R"("packets":67305985,"sdram_drops":2695938256,"seq":2147483649})");
}

TEST(ReadHardwareCounters, FirstErrorIsReturned) {
  // Reads 0..2 are the direct batches, read 3 the block.
  for (const uint64_t skip : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("read {} fails", skip));
    CaptureBoard sim({nth_read_times_out(skip)});
    EXPECT_CORE_ERROR(read_hardware_counters(sim.board()), ErrorKind::Timeout,
                      "hardware read batch: transfer timed out");
    EXPECT_EQ(sim.sim().count("ctrl-in"), skip + 1);
  }
}

TEST(SharedAddress, EachBlockAnswersForTheBurstThatStartedInIt) {
  CaptureBoard sim;
  sim.change([](sim::CaptureRegisters& r) {
    r.set_usage(0x2A);
    r.counters().capture_packets = 0x11223344;
  });
  sim.clock().advance(1ms);  // 60,000 ticks of board time

  // An 8-byte burst from 0xEE ends at 0xEE + 7 = 0xF5, where the usage byte 0x2A sits. A burst
  // that starts at 0xF5 instead begins with the counters, low byte first.
  const auto timestamp = core::read_indirect(sim.board(), 0xEE, 8);
  // 60,000 is 0xEA60, which appears low byte first as 0x60, 0xEA in bytes 0-6.
  EXPECT_EQ(timestamp, (std::vector<uint8_t>{0x60, 0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A}));
  const auto counters = core::read_indirect(sim.board(), 0xF5, 10);
  EXPECT_EQ(counters[0], 0x44) << "0xF5 is the counters' first byte here";
  EXPECT_EQ(read_hardware_counters(sim.board()).capture_packets, 0x11223344u);
  // Reading the counter block does not change what the timestamp burst returns at its eighth byte.
  EXPECT_EQ(core::read_indirect(sim.board(), 0xEE, 8)[7], 0x2A) << "and the usage byte again";
}

TEST(SharedAddress, TimestampBlockIsLatchedWhenTheIndexIsWritten) {
  CaptureBoard sim;
  sim.clock().advance(1s);
  // Writing the index 0xEE at 1 s latches the timestamp at that moment: 60,000,000 ticks.
  core::write_batch(sim.board(), {{0x0A, 0x01}, {0x08, 0xEE}});
  sim.clock().advance(1s);  // the board time moves on; the latched view does not
  const auto bytes = core::read_batch(sim.board(), std::vector<uint8_t>(8, 0x09));
  uint64_t ticks = 0;
  // Bytes 0-6 hold the ticks low byte first; byte 7 is the usage byte and is left out.
  for (int i = 6; i >= 0; --i) ticks = ticks << 8 | bytes[static_cast<size_t>(i)];
  EXPECT_EQ(ticks, 60'000'000u);
  // The board's own count has moved on to 120,000,000 ticks, two seconds' worth.
  EXPECT_EQ(sim.registers().ticks(), 120'000'000u);
}

}  // namespace
}  // namespace zub::capture
