// The simulated board's own rules: the register window, the latch of read replies and the
// requests it stalls, seen without any host code in between.
#include "sim/board_model.hpp"

#include <gtest/gtest.h>

namespace zub::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The serial is fixed and only the logic kind varies, so a test's results depend only on the logic
// it names.
BoardModel model_with(LogicKind logic) {
  SimBoardConfig config;
  config.serial = "ZUB0001";
  config.logic = logic;
  return BoardModel(config);
}

// Latches a read request with REG_BATCH value 1, then fetches it with an IN of `length` bytes. A
// stalled OUT comes back as nullopt, the same as an IN with nothing latched.
std::optional<Bytes> read(BoardModel& model, const Bytes& request, uint16_t length) {
  if (!model.control_out(kReqRegBatch, 1, 0, request)) return std::nullopt;
  return model.control_in(kReqRegBatch, 0, 0, length);
}

// Address 0x80 answers 0x55 and 0xFF answers 0xA5 in this image. So the reply {0xFF, 0xA5} shows
// that only the second latched request was answered.
TEST(BoardModel, ReadRepliesAreLatchedOnceAndReplaced) {
  BoardModel model = model_with(LogicKind::Capture);
  EXPECT_FALSE(model.control_in(kReqRegBatch, 0, 0, 2).has_value()) << "no request latched yet";
  ASSERT_TRUE(model.control_out(kReqRegBatch, 1, 0, Bytes{0x80, 0x00}));
  ASSERT_TRUE(model.control_out(kReqRegBatch, 1, 0, Bytes{0xFF, 0x00}));  // replaces the first
  EXPECT_EQ(model.control_in(kReqRegBatch, 0, 0, 2), (Bytes{0xFF, 0xA5}));
  EXPECT_FALSE(model.control_in(kReqRegBatch, 0, 0, 2).has_value()) << "handed out once";
  // The IN is cut to its wLength.
  ASSERT_TRUE(model.control_out(kReqRegBatch, 1, 0, Bytes{0x80, 0x00, 0x81, 0x00}));
  // The four-byte reply {0x80, 0x55, 0x81, v} is cut to its first three bytes, so the value of
  // 0x81 never reaches the host.
  EXPECT_EQ(model.control_in(kReqRegBatch, 0, 0, 3), (Bytes{0x80, 0x55, 0x81}));
}

// 0x08 sets the indirect index to 0xE0, and 0x0A is set to 1. Each 0x89 read of 0x09 then steps
// the index as soon as the OUT lands: two reads leave it at 0xE2 before any IN. The reply carries
// the bytes of 0xE0 and 0xE1.
TEST(BoardModel, AutoStepHappensWhenTheRequestArrives) {
  BoardModel model = model_with(LogicKind::Capture);
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x0A, 0x01, 0x08, 0xE0}));
  ASSERT_TRUE(model.control_out(kReqRegBatch, 1, 0, Bytes{0x89, 0x00, 0x89, 0x00}));
  EXPECT_EQ(model.indirect_index(), 0xE2);
  EXPECT_EQ(model.control_in(kReqRegBatch, 0, 0, 4), (Bytes{0x89, 0x43, 0x89, 0x02}));
  // Writes through INDIRECT_DATA do not step.
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x08, 0x40, 0x09, 0x11, 0x09, 0x22}));
  // Both 0x09 writes land at 0x40, and the second one wins with 0x22.
  EXPECT_EQ(model.indirect_byte(0x40), 0x22);
  EXPECT_EQ(model.indirect_index(), 0x40);
}

// The writes to 0x00, 0x7F and to index 0xE2 are accepted without a stall, but the reads show the
// identity bytes unchanged.
TEST(BoardModel, IdentityBlocksAreReadOnly) {
  BoardModel model = model_with(LogicKind::Device);
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x00, 0x11, 0x7F, 0x22, 0x08, 0xE2, 0x09, 0x07}));
  EXPECT_EQ(read(model, Bytes{0x80, 0x00, 0xFF, 0x00}, 4), (Bytes{0x80, 0x55, 0xFF, 0xA5}));
  // This only points the index back at 0xE2, with 0x0A cleared.
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x0A, 0x00, 0x08, 0xE2}));
  EXPECT_EQ(read(model, Bytes{0x89, 0x00}, 2), (Bytes{0x89, 0x01})) << "the device image shows module version 1";
}

// Writing 0x11 through index 0xE2 sets bit 0 of the capture status. SET_IDLE clears both the
// control byte and that bit.
TEST(BoardModel, CaptureControlDrivesTheEnableBit) {
  BoardModel model = model_with(LogicKind::Capture);
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x08, 0xE2, 0x09, 0x11}));
  EXPECT_EQ(model.indirect_byte(kIndCaptureStatus) & 0x01, 0x01);
  ASSERT_TRUE(model.control_out(kReqSetIdle, 0, 0, {}));
  EXPECT_EQ(model.indirect_byte(kIndCaptureCtrl), 0x00);
  EXPECT_EQ(model.indirect_byte(kIndCaptureStatus) & 0x01, 0x00);
}

// With no logic loaded, the 0x5A written at index 5 reads back as 0. So do 0x00 and 0x7F, which
// return 0x55 and 0xA5 when a logic is loaded.
TEST(BoardModel, UnconfiguredLogicAnswersZeros) {
  BoardModel model = model_with(LogicKind::None);
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x08, 0x05, 0x09, 0x5A}));
  ASSERT_TRUE(model.control_out(kReqRegBatch, 0, 0, Bytes{0x08, 0x05}));
  EXPECT_EQ(read(model, Bytes{0x80, 0x00, 0x89, 0x00, 0xFF, 0x00}, 6), (Bytes{0x80, 0x00, 0x89, 0x00, 0xFF, 0x00}));
}

// All the cases share one model, so a stall must leave it answering. The accepted reboot at the
// end checks this.
TEST(BoardModel, StallsWhatTheHostNeverSends) {
  BoardModel model = model_with(LogicKind::Capture);
  struct Case {
    const char* name;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    Bytes data;
  };
  // Bit 7 marks a read in a pair. That is why 0x81 stalls in a write payload, and why a read pair
  // needs bit 7 and a zero second byte.
  const Case outs[] = {
      {"unknown request", 0x70, 0, 0, {}},
      {"odd write payload", kReqRegBatch, 0, 0, {0x01, 0x02, 0x03}},
      {"empty write payload", kReqRegBatch, 0, 0, {}},
      {"oversized write payload", kReqRegBatch, 0, 0, Bytes(258, 0x01)},
      {"write to a wide address", kReqRegBatch, 0, 0, {0x81, 0x00}},
      {"read pair without bit 7", kReqRegBatch, 1, 0, {0x01, 0x00}},
      {"read pair with a value", kReqRegBatch, 1, 0, {0x81, 0x01}},
      {"oversized read request", kReqRegBatch, 1, 0, Bytes(130, 0x80)},
      {"other REG_BATCH value", kReqRegBatch, 2, 0, {0x01, 0x00}},
      {"download size outside preparation", kReqSetDownloadSize, 0x2710, 0, {}},
      {"wrong reboot guard", kReqRebootMcu, 0xB007, 0xB008, {}},
      {"unknown mode", kReqSetMode, 3, 0, {}},
      {"finish before configuration", kReqFinishConfig, 0, 0, {}},
  };
  for (const auto& c : outs) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(model.control_out(c.request, c.value, c.index, c.data));
  }
  EXPECT_FALSE(model.control_in(kReqAppQuery, 0, 3, 4).has_value()) << "unknown APP_QUERY index";
  EXPECT_FALSE(model.control_in(kReqAppQuery, 1, 0, 2).has_value()) << "APP_QUERY with a value";
  EXPECT_FALSE(model.control_in(kReqSetIdle, 0, 0, 2).has_value()) << "an OUT request read as IN";
  EXPECT_TRUE(model.control_out(kReqRebootMcu, kRebootGuard, kRebootGuard, {}));
}

// Mode 2 drops the loaded logic. In the download size, index 0x0100 puts 0x01 above the 16 bits of
// 0x1170, giving 0x11170 = 70000 bytes. Its low byte 0 marks a logic image rather than an MCU
// image.
TEST(BoardModel, DownloadPreparationDropsTheLogicAndAcceptsTheAnnouncedBytes) {
  BoardModel model = model_with(LogicKind::Capture);
  ASSERT_TRUE(model.control_out(kReqSetMode, 2, 0, {}));
  EXPECT_EQ(model.logic(), LogicKind::None);
  EXPECT_FALSE(model.bulk_out(Bytes(16, 0))) << "nothing announced yet";
  ASSERT_TRUE(model.control_out(kReqSetDownloadSize, 0x1170, 0x0100, {}));
  ASSERT_TRUE(model.download().has_value());
  EXPECT_EQ(model.download()->size, 70000u);
  EXPECT_FALSE(model.download()->mcu);
  // 69999 bytes leave room for only one more, so two more bytes overrun the size.
  EXPECT_TRUE(model.bulk_out(Bytes(69999, 0)));
  EXPECT_FALSE(model.bulk_out(Bytes(2, 0))) << "beyond the announced size";
  // A second announcement replaces the pending download. Here the low index byte 1 marks MCU and
  // the size is 20000.
  ASSERT_TRUE(model.control_out(kReqSetDownloadSize, 20000, 0x0001, {}));
  EXPECT_TRUE(model.download()->mcu);
  EXPECT_EQ(model.download()->size, 20000u);
}

}  // namespace
}  // namespace zub::sim
