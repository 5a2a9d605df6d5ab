// Capture configuration, the PHY speed switch, the LEDs and the capture enable: their exact
// register sequences and their failures, with every wait on the fake clock.
#include "capture/hw_settings.hpp"

#include <gtest/gtest.h>

#include "capture/hw_filter_words.hpp"
#include "capture/hw_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;
using base::ErrorKind;
using sim::PhyOutcome;
using test::CaptureBoard;
using test::get;
using test::set;
using test::Trace;

// A switch on the default board: done 5 ms after the write, so one pause.
Trace phy_switch(uint8_t written) {
  // Clears control register 0xE2 and writes the speed byte to 0xE4. It then polls status 0xE5,
  // which is not done at 0 ms but done after the 5 ms pause, and reads 0xE4 back for the result.
  Trace trace;
  trace << set(0xE2, 0x00) << set(0xE4, written) << get(0xE5) << get(0xE5) << get(0xE4);
  return trace;
}

TEST(SwitchPhySpeed, WritesTheCodeWithBitSevenAndReturnsTheReadback) {
  struct Case {
    uint8_t speed;
    uint8_t written;
    uint8_t code;
  };
  // Each written byte is the speed code with bit 7 set (0x45 | 0x80 = 0xC5), and the returned
  // value is the readback without that bit. Speed 0 (hs) uses 0x48; speeds 1, 2 and 3 (fs, ls,
  // fs_pre) use 0x45 to 0x47.
  const Case cases[] = {{0, 0xC8, 0x48}, {1, 0xC5, 0x45}, {2, 0xC6, 0x46}, {3, 0xC7, 0x47}};
  for (const auto& c : cases) {
    SCOPED_TRACE(speed_name(c.speed));
    CaptureBoard sim;
    EXPECT_EQ(switch_phy_speed(sim.board(), c.speed), c.code);
    EXPECT_EQ(sim.trace(), phy_switch(c.written).lines());
    // A single 5 ms sleep, because the poll interval equals the default board's switch time.
    EXPECT_EQ(sim.clock().sleeps(), (std::vector<std::chrono::nanoseconds>{5ms}));
    EXPECT_EQ(sim.registers().phy_code(), c.code);
  }
}

TEST(SwitchPhySpeed, Failures) {
  struct Case {
    const char* name;
    PhyOutcome outcome;
    ErrorKind kind;
    const char* message;  // empty: success
    std::chrono::nanoseconds elapsed;
  };
  // A failed status ends at the 5 ms poll that sees it, and a switch that never finishes runs to
  // the 2 s deadline. A readback of the unchanged code 0x48, the hs code a fresh board starts
  // with, is a Protocol error even though the status said done.
  const Case cases[] = {
      {"switch fails", PhyOutcome::Failed, ErrorKind::Protocol, "PHY speed switch to fs failed (status 0x04)", 5ms},
      {"never completes", PhyOutcome::Never, ErrorKind::Timeout, "PHY speed switch to fs did not complete", 2s},
      {"done with the old code", PhyOutcome::KeepsOldCode, ErrorKind::Protocol,
       "speed register readback 0x48, expected 0x45", 5ms},
      {"done and failed is judged by the readback", PhyOutcome::DoneAndFailed, ErrorKind::Protocol, "", 5ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureBoard sim;
    sim.change([&](sim::CaptureRegisters& r) { r.set_phy_outcome(c.outcome); });
    // An empty message means success. In the DoneAndFailed case the status bits do not decide the
    // outcome; the readback of 0x45 does, so the call returns it.
    if (*c.message) {
      EXPECT_CORE_ERROR(switch_phy_speed(sim.board(), 1), c.kind, c.message);
    } else {
      EXPECT_EQ(switch_phy_speed(sim.board(), 1), 0x45);
    }
    EXPECT_EQ(sim.clock().elapsed(), c.elapsed);
  }
}

TEST(SwitchPhySpeed, NeverCompletingPollsEveryFiveMillisecondsForTwoSeconds) {
  CaptureBoard sim;
  sim.change([](sim::CaptureRegisters& r) { r.set_phy_outcome(PhyOutcome::Never); });
  EXPECT_CORE_ERROR(switch_phy_speed(sim.board(), 3), ErrorKind::Timeout,
                    "PHY speed switch to fs_pre did not complete");
  Trace expected;
  expected << set(0xE2, 0x00) << set(0xE4, 0xC7);
  // After the timeout there is no readback of 0xE4, only these status reads with 400 pauses of 5
  // ms between them.
  expected.repeat(get(0xE5), 401);  // at 0, 5, ..., 2000 ms
  EXPECT_EQ(sim.trace(), expected.lines());
  EXPECT_EQ(sim.clock().sleeps().size(), 400u);
}

TEST(SwitchPhySpeed, SlowSwitchIsWaitedFor) {
  // A switch done at 1999 ms is first seen by the poll at 2000 ms. That last poll still counts, so
  // the call succeeds with exactly 2 s elapsed.
  CaptureBoard sim({}, [](sim::SimBoardConfig& config) { config.phy_switch_ms = 1999; });
  EXPECT_EQ(switch_phy_speed(sim.board(), 2), 0x46);
  EXPECT_EQ(sim.clock().elapsed(), 2000ms);
}

// Automatic speed makes configure_capture return true. "AUTO" is accepted in upper case, and no
// PHY lines appear between the control writes and the filter.
TEST(ConfigureCapture, AutomaticSpeedLeavesThePhyAlone) {
  CaptureBoard sim;
  config::HwFilter filter;
  filter.conditions = {config::HwCondition{3, 1, false, true, false, false, true}};
  EXPECT_TRUE(configure_capture(sim.board(), "AUTO", config::kUnknownSpeedCode, filter, 0x03));

  Trace expected;
  expected << set(0xE2, 0x00) << set(0xE2, 0x0E);
  // The masks default to 0xFF, 0x7F and 0x03, the full width of each. The default filter is
  // disabled, hence mode 0x02, yet slot 0 still gets its word 0x00090083 (3 | 1 << 7 plus the
  // address and condition enables).
  expected << "write 30=FF 31=7F 32=03";
  for (uint8_t slot = 0; slot < 8; ++slot) expected << test::slot_write(slot, slot == 0 ? 0x00090083 : 0);
  expected << set(0xE6, 0x02) << set(0xE6, 0x06) << get(0xE6) << get(0xE6);
  // After the filter, the IO event mask goes to 0xED and is read back. Only then is vendor request
  // 0x79 sent, with value 1.
  expected << set(0xED, 0x03) << get(0xED) << "request 0x79 value=0x0001 index=0x0000";
  EXPECT_EQ(sim.trace(), expected.lines());
  EXPECT_EQ(sim.registers().io_event_mask(), 0x03);
  EXPECT_EQ(sim.registers().filter_slot(0), 0x00090083u);
}

TEST(ConfigureCapture, FixedSpeedSwitchesThePhyBeforeTheFilter) {
  CaptureBoard sim;
  // A fixed speed returns false. The switch to hs (0xC8 written) sits between the control writes
  // and the masks, and request 0x79 still comes last.
  EXPECT_FALSE(configure_capture(sim.board(), "hs", 0, config::HwFilter{}, 0));
  const auto trace = sim.trace();
  Trace head;
  head << set(0xE2, 0x00) << set(0xE2, 0x0E) << phy_switch(0xC8).lines() << "write 30=FF 31=7F 32=03";
  ASSERT_GE(trace.size(), head.lines().size());
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + static_cast<long>(head.lines().size())),
            head.lines());
  EXPECT_EQ(trace.back(), "request 0x79 value=0x0001 index=0x0000");
}

TEST(ConfigureCapture, UnknownSpeedFailsAfterTheControlWrites) {
  // Only exactly "auto" in any case is automatic; anything else needs a known code.
  for (const char* speed : {"xyz", "auto ", "", "autos"}) {
    SCOPED_TRACE(speed);
    CaptureBoard sim;
    // kUnknownSpeedCode with any name other than "auto" is refused with a Config error. This
    // happens after the two control writes but before any PHY or filter write.
    EXPECT_CORE_ERROR(configure_capture(sim.board(), speed, config::kUnknownSpeedCode, config::HwFilter{}, 0),
                      ErrorKind::Config, fmt::format("unknown capture speed `{}`", speed));
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{set(0xE2, 0x00), set(0xE2, 0x0E)}));
  }
}

TEST(ConfigureCapture, StepErrorsAreReturned) {
  {
    SCOPED_TRACE("PHY switch fails");
    CaptureBoard sim;
    sim.change([](sim::CaptureRegisters& r) { r.set_phy_outcome(PhyOutcome::Failed); });
    EXPECT_CORE_ERROR(configure_capture(sim.board(), "ls", 2, config::HwFilter{}, 0), ErrorKind::Protocol,
                      "PHY speed switch to ls failed (status 0x04)");
    // After a failed status the 0xE4 readback is skipped, so the last line is the data read of the
    // 0xE5 poll.
    EXPECT_EQ(sim.trace().back(), "read 09") << "nothing after the failed status";
  }
  {
    SCOPED_TRACE("bad filter");
    CaptureBoard sim;
    config::HwFilter filter;
    filter.stat_mask = 7;
    EXPECT_CORE_ERROR(configure_capture(sim.board(), "auto", config::kUnknownSpeedCode, filter, 0), ErrorKind::Config,
                      "status mask is 2 bits");
    // Only the two control writes appear. The filter is checked before its first write, and
    // automatic speed adds no PHY lines; stat_mask 7 is past the 2-bit range.
    EXPECT_EQ(sim.trace().size(), 2u);
  }
  {
    SCOPED_TRACE("SET_MODE stalls: no retry");
    CaptureBoard sim({test::fault(sim::SimOp::CtrlOut, 0x79, test::action(sim::FaultActionKind::Stall))});
    EXPECT_CORE_ERROR(configure_capture(sim.board(), "auto", config::kUnknownSpeedCode, config::HwFilter{}, 0),
                      ErrorKind::Protocol, "vendor request 0x79: endpoint stalled");
    // One stall means one transfer: request 0x79 is not retried. The stalled indirect slot write
    // in the filter tests, by contrast, is sent twice.
    EXPECT_EQ(sim.sim().count("ctrl-out", "req=0x79"), 1u);
  }
  {
    SCOPED_TRACE("IO mask readback fails");
    // Reads: two filter polls, then the mask readback times out.
    CaptureBoard sim({test::fault(sim::SimOp::CtrlIn, 0x7C, test::action(sim::FaultActionKind::Timeout), 1, 2)});
    EXPECT_CORE_ERROR(configure_capture(sim.board(), "auto", config::kUnknownSpeedCode, config::HwFilter{}, 1),
                      ErrorKind::Timeout, "hardware read batch: transfer timed out");
    // The readback failure ends the call before request 0x79 is ever sent.
    EXPECT_EQ(sim.sim().count("ctrl-out", "req=0x79"), 0u);
  }
}

// Each LED register gets its own indirect write, 0x11 to 0x15 in order. The phase goes to 0x16
// only when set, and the mode goes to 0x10 last.
TEST(ApplyLed, WritesEachRegisterAloneModeLast) {
  config::LedConfig led;
  led.mode = 3;
  led.red = 0x11;
  led.green = 0x22;
  led.red_pattern = 0x33;
  led.green_pattern = 0x44;
  led.period_ms = 0x55;
  {
    SCOPED_TRACE("without a phase: six writes");
    CaptureBoard sim;
    apply_led(sim.board(), led);
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{set(0x11, 0x11), set(0x12, 0x22), set(0x13, 0x33),
                                                     set(0x14, 0x44), set(0x15, 0x55), set(0x10, 0x03)}));
    // With the default phase there is no 0x16 write, and the register keeps 0.
    EXPECT_EQ(sim.registers().led(0x16), 0x00);
  }
  {
    SCOPED_TRACE("phase 9 writes its low bits");
    CaptureBoard sim;
    // led keeps its earlier fields here; phase 9 comes out as 0x01 in register 0x16.
    led.phase = 9;
    apply_led(sim.board(), led);
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{set(0x11, 0x11), set(0x12, 0x22), set(0x13, 0x33),
                                                     set(0x14, 0x44), set(0x15, 0x55), set(0x16, 0x01),
                                                     set(0x10, 0x03)}));
    const auto registers = sim.registers();
    EXPECT_EQ(registers.led(0x16), 0x01);
    EXPECT_EQ(registers.led(0x10), 0x03);
    EXPECT_EQ(registers.led(0x15), 0x55);
  }
  {
    SCOPED_TRACE("mode 4 writes nothing");
    CaptureBoard sim;
    // led still carries phase 9, but mode 4 is past 0..3 and is refused before any write,
    // including the phase.
    led.mode = 4;
    EXPECT_CORE_ERROR(apply_led(sim.board(), led), ErrorKind::Config, "LED mode must be 0..3");
    EXPECT_TRUE(sim.trace().empty());
  }
}

// Automatic writes 0x11 to control register 0xE2 and fixed writes 0x01. A single read of 0xE3
// already shows bit 0, so no sleep happens.
TEST(EnableCapture, WritesTheControlValueAndSeesTheEnableBit) {
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic" : "fixed");
    CaptureBoard sim;
    enable_capture(sim.board(), automatic);
    Trace expected;
    expected << set(0xE2, automatic ? 0x11 : 0x01) << get(0xE3);
    EXPECT_EQ(sim.trace(), expected.lines());
    EXPECT_TRUE(sim.clock().sleeps().empty());
    EXPECT_EQ(sim.registers().capture_status() & 0x01, 0x01);
  }
}

// A missing enable bit is a Protocol error, not a Timeout. The board is read 101 times, 5 ms
// apart, with the last read at 500 ms.
TEST(EnableCapture, BitThatNeverAssertsFailsAfterFiveHundredMilliseconds) {
  CaptureBoard sim({}, [](sim::SimBoardConfig& config) { config.enable = "never"; });
  EXPECT_CORE_ERROR(enable_capture(sim.board(), true), ErrorKind::Protocol, "capture enable bit did not assert");
  Trace expected;
  expected << set(0xE2, 0x11);
  expected.repeat(get(0xE3), 101);  // at 0, 5, ..., 500 ms
  EXPECT_EQ(sim.trace(), expected.lines());
  EXPECT_EQ(sim.clock().elapsed(), 500ms);
}

TEST(EnableCapture, StatusReadErrorIsReturned) {
  // A disconnect on the first status read surfaces as a Usb error.
  CaptureBoard sim({test::fault(sim::SimOp::CtrlIn, 0x7C, test::action(sim::FaultActionKind::Disconnect))});
  EXPECT_CORE_ERROR(enable_capture(sim.board(), false), ErrorKind::Usb, "device disconnected");
}

}  // namespace
}  // namespace zub::capture
