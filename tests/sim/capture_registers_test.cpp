// The capture logic's engine registers and the register trace, seen from the board model
// without host code in between.
#include "sim/capture_registers.hpp"

#include <gtest/gtest.h>

#include "sim/board_model.hpp"

namespace zub::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// `now` is declared before `model`, so it exists before the model's clock lambda is made. The
// lambda reads it on every call, so tests move time by changing `now` directly.
struct Model {
  Clock::time_point now{};
  BoardModel model;

  explicit Model(LogicKind logic = LogicKind::Capture, bool trace = true)
      : model(config(logic), ModelEnvironment{[this] { return now; }, trace}) {}

  static SimBoardConfig config(LogicKind logic) {
    SimBoardConfig config;
    config.serial = "ZUB0001";
    config.logic = logic;
    return config;
  }
  bool write(const Bytes& pairs) { return model.control_out(kReqRegBatch, 0, 0, pairs); }
  // Each register becomes the pair {reg | 0x80, 0x00}; for {0x34, 0x09} that is {0xB4, 0, 0x89,
  // 0}. The reply echoes address and value in turn, so the odd positions hold the values. The
  // reply is dereferenced on the assumption that the IN answers.
  Bytes read(const Bytes& registers) {
    Bytes request;
    for (uint8_t reg : registers) request.insert(request.end(), {static_cast<uint8_t>(reg | 0x80), 0x00});
    EXPECT_TRUE(model.control_out(kReqRegBatch, 1, 0, request));
    const Bytes reply = *model.control_in(kReqRegBatch, 0, 0, static_cast<uint16_t>(request.size()));
    Bytes values;
    for (size_t i = 1; i < reply.size(); i += 2) values.push_back(reply[i]);
    return values;
  }
  // Points the index at `address` and reads 0x09 once, so the auto-step setting does not change
  // the result.
  uint8_t get(uint8_t address) {
    write({0x08, address});
    return read({0x09}).at(0);
  }
};

// Read entries show the registers without bit 7. The stalled write leaves no entry, and other
// requests are traced by number.
TEST(CaptureRegisters, TraceHoldsWhatTheBoardAccepted) {
  Model m;
  ASSERT_TRUE(m.write({0x08, 0xE2, 0x09, 0x0E}));
  m.read({0x34, 0x09});
  EXPECT_FALSE(m.model.control_out(kReqRegBatch, 0, 0, Bytes{0x81, 0x00})) << "stalled, so not traced";
  ASSERT_TRUE(m.model.control_out(kReqSetMode, 1, 0, {}));
  EXPECT_EQ(m.model.trace(), (std::vector<std::string>{"write 08=E2 09=0E", "read 34 09",
                                                       "request 0x79 value=0x0001 index=0x0000"}));
  // With tracing off, an accepted write records nothing.
  Model untraced(LogicKind::Capture, false);
  untraced.write({0x08, 0xE2, 0x09, 0x0E});
  EXPECT_TRUE(untraced.model.trace().empty());
}

// Writing 0xC5 starts a switch. Until 5 ms have passed, 0xE5 reads 0 and 0xE4 keeps 0x48.
// Afterwards 0xE5 reads 0x02 and 0xE4 reads 0x45, which is 0xC5 with bit 7 cleared.
TEST(CaptureRegisters, PhySwitchEndsAfterItsTimeWithTheNewCode) {
  Model m;
  ASSERT_TRUE(m.write({0x08, 0xE4, 0x09, 0xC5}));
  EXPECT_EQ(m.get(0xE5), 0x00);
  EXPECT_EQ(m.get(0xE4), 0x48) << "the old code until the switch ends";
  m.now += std::chrono::milliseconds(5);
  EXPECT_EQ(m.get(0xE5), 0x02);
  EXPECT_EQ(m.get(0xE4), 0x45);
  ASSERT_TRUE(m.write({0x08, 0xE4, 0x09, 0xC8}));
  EXPECT_EQ(m.get(0xE5), 0x00) << "a new switch clears the status";
}

// The first read shows 0x07 and the next shows 0x03, so bit 0x04 is reported only once.
TEST(CaptureRegisters, FilterApplyBitShowsOnceThenClears) {
  Model m;
  ASSERT_TRUE(m.write({0x08, 0xE6, 0x09, 0x07}));
  EXPECT_EQ(m.get(0xE6), 0x07);
  EXPECT_EQ(m.get(0xE6), 0x03);
  // A slot commits with its last word byte, and only for slots 0..7.
  ASSERT_TRUE(m.write({0x08, 0xE7, 0x09, 0x03, 0x08, 0xE8, 0x09, 0x44, 0x08, 0xE9, 0x09, 0x33, 0x08, 0xEA, 0x09,
                       0x22, 0x08, 0xEB, 0x09, 0x11}));
  // Slot 8 lies outside 0..7, so writing 0xFF there changes nothing. Slot 3 still holds its bytes
  // 0x44, 0x33, 0x22, 0x11 from 0xE8..0xEB, low byte first, giving 0x11223344.
  ASSERT_TRUE(m.write({0x08, 0xE7, 0x09, 0x08, 0x08, 0xEB, 0x09, 0xFF}));
  EXPECT_EQ(m.model.capture_registers().filter_slot(3), 0x11223344u);
}

// The writes to 0x34, 0xE3 and 0xED are all accepted. The counter still reads low byte first, 0xE3
// ignores the write, and 0xFF at 0xED is kept as 0x03.
TEST(CaptureRegisters, CountersAndStatusAreReadOnlyAndTheMaskKeepsTwoBits) {
  Model m;
  m.model.capture_registers().counters().packets = 0x01020304;
  ASSERT_TRUE(m.write({0x34, 0xFF, 0x08, 0xE3, 0x09, 0xFF, 0x08, 0xED, 0x09, 0xFF}));
  EXPECT_EQ(m.read({0x34, 0x35, 0x36, 0x37}), (Bytes{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(m.get(0xE3), 0x00);
  EXPECT_EQ(m.get(0xED), 0x03);
}

// The IO levels set here make up the status byte 0xC0 that survives the load. The control byte,
// the LED at 0x10, the mask and seq all go back to zero.
TEST(CaptureRegisters, LoadingALogicStartsFromOff) {
  Model m;
  m.model.capture_registers().set_io_levels(true, true);
  ASSERT_TRUE(m.write({0x08, 0xE2, 0x09, 0x11, 0x08, 0x10, 0x09, 0x02, 0x08, 0xED, 0x09, 0x01}));
  m.model.capture_registers().counters().seq = 9;
  ASSERT_TRUE(m.model.control_out(kReqSetMode, 2, 0, {}));
  const CaptureRegisters& r = m.model.capture_registers();
  EXPECT_EQ(r.capture_ctrl(), 0x00);
  EXPECT_EQ(r.capture_status(), 0xC0) << "the IO lines stay as they are";
  EXPECT_EQ(r.led(0x10), 0x00);
  EXPECT_EQ(r.io_event_mask(), 0x00);
  EXPECT_EQ(r.counters().seq, 0u);
}

// Under the device image, a write at 0xE2 leaves the capture control untouched and reads back the
// module version.
TEST(CaptureRegisters, OtherLogicsKeepTheirIdentityBytes) {
  Model m(LogicKind::Device);
  ASSERT_TRUE(m.write({0x08, 0xE2, 0x09, 0x11}));
  EXPECT_EQ(m.get(0xE2), 0x01) << "module version of the device image";
  EXPECT_EQ(m.model.capture_registers().capture_ctrl(), 0x00);
}

// With 0x0A at 1, a burst from 0xF3 reads 0xF3, 0xF4 and 0xF5, and 0xF5 gives the usage 0x2A. A
// burst that starts at 0xF5 gives the low bytes of capture_packets, 0x44 and then 0x33.
TEST(CaptureRegisters, SharedAddressFollowsTheBlockTheBurstStartedIn) {
  Model m;
  CaptureRegisters& r = m.model.capture_registers();
  r.set_usage(0x2A);
  r.counters().capture_packets = 0x11223344;
  ASSERT_TRUE(m.write({0x0A, 0x01, 0x08, 0xF3}));
  EXPECT_EQ(m.read({0x09, 0x09, 0x09}), (Bytes{0x00, 0x00, 0x2A})) << "started in the timestamp";
  ASSERT_TRUE(m.write({0x08, 0xF5}));
  EXPECT_EQ(m.read({0x09, 0x09}), (Bytes{0x44, 0x33})) << "started at the counters";
  ASSERT_TRUE(m.write({0x08, 0x00}));
  EXPECT_EQ(m.model.capture_registers().peek_indirect(0xF5), 0x44) << "no burst: the counters' byte";
}

}  // namespace
}  // namespace zub::sim
