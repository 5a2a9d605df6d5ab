// Register batches and indirect memory: retries as the board sees them, chunking, checks.
#include "core/registers.hpp"

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using sim::FaultActionKind;
using sim::SimOp;
using test::action;
using test::fault;
using test::SimBoardFixture;

// Exercises read_batch, write_batch and the indirect memory calls against a simulated board loaded
// with capture logic, whose registers and indirect bytes are read back through
// board_model_for_test. A batch read sends one 0x7C OUT request and takes one IN reply per chunk
// of up to 64 registers, and a write sends one OUT per chunk of up to 128 pairs. Each chunk's
// addresses are checked for 7 bits just before it is sent, so earlier chunks are already done when
// a later one fails. Fault rules on 0x7C show which failures are retried with 2 ms pauses and
// which end the call at once.
sim::SimBoardConfig capture_board() {
  auto board = test::sim_board("ZUB0001");
  board.logic = sim::LogicKind::Capture;
  return board;
}

TEST(ReadBatch, RetryMatrix) {
  struct Case {
    const char* name;
    SimOp on;
    FaultActionKind kind;
    size_t outs;
    size_t ins;
    base::ErrorKind error_kind;
    const char* message;
  };
  // A stalling IN is the only retried case: three request-reply rounds, then a Protocol rejection.
  // A failing request OUT reaches six OUTs with no IN and returns the vendor request's own error,
  // while IN timeouts, disconnects and faults end after a single round.
  const Case cases[] = {
      {"IN always stalls", SimOp::CtrlIn, FaultActionKind::Stall, 3, 3, base::ErrorKind::Protocol,
       "hardware read batch was rejected"},
      {"IN times out", SimOp::CtrlIn, FaultActionKind::Timeout, 1, 1, base::ErrorKind::Timeout,
       "hardware read batch: transfer timed out"},
      {"IN disconnects", SimOp::CtrlIn, FaultActionKind::Disconnect, 1, 1, base::ErrorKind::Usb, "device disconnected"},
      {"IN faults", SimOp::CtrlIn, FaultActionKind::Fault, 1, 1, base::ErrorKind::Usb,
       "hardware read batch: hardware fault"},
      {"request OUT always times out", SimOp::CtrlOut, FaultActionKind::Timeout, 6, 0, base::ErrorKind::Timeout,
       "vendor request 0x7C: transfer timed out"},
      {"request OUT always stalls", SimOp::CtrlOut, FaultActionKind::Stall, 6, 0, base::ErrorKind::Protocol,
       "vendor request 0x7C: endpoint stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(capture_board(), {fault(c.on, 0x7C, action(c.kind))});
    Board& board = sim.open();
    EXPECT_CORE_ERROR(read_batch(board, {0x00, 0x01}), c.error_kind, c.message);
    EXPECT_EQ(sim.count("ctrl-out"), c.outs);
    EXPECT_EQ(sim.count("ctrl-in"), c.ins);
  }
}

TEST(ReadBatch, StalledInIsRetriedWithTwoMillisecondPauses) {
  SimBoardFixture sim(capture_board(), {fault(SimOp::CtrlIn, 0x7C, action(FaultActionKind::Stall), 2)});
  Board& board = sim.open();
  EXPECT_EQ(read_batch(board, {0x00, 0x7F}), (std::vector<uint8_t>{0x55, 0xA5}));
  EXPECT_EQ(sim.count("ctrl-out"), 3u);
  EXPECT_EQ(sim.count("ctrl-in"), 3u);
  // Two stalled replies cost two rounds and one 2 ms pause each, before the third round answers
  // 0x55 and 0xA5.
  EXPECT_EQ(sim.clock().sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(2),
                                                                         std::chrono::milliseconds(2)}));
}

TEST(ReadBatch, ReplyChecksAreNotRetried) {
  struct Case {
    const char* name;
    sim::FaultAction action;
    const char* message;
  };
  // Two registers give a four-byte reply, in which each register's echo must be its address with
  // bit 7 set, so 0x01 and 0x02 expect 0x81 and 0x82. Any length or echo mismatch is a Protocol
  // error after a single round.
  const Case cases[] = {
      {"short reply", action(FaultActionKind::Short, 2), "hardware read batch returned 2 bytes, expected 4"},
      {"empty reply", action(FaultActionKind::Short, 0), "hardware read batch returned 0 bytes, expected 4"},
      {"wrong second echo", action(FaultActionKind::Echo, 1, 0x81),
       "hardware read batch address echo mismatch: got 0x81, expected 0x82"},
      {"wrong first echo", action(FaultActionKind::Echo, 0, 0x01),
       "hardware read batch address echo mismatch: got 0x01, expected 0x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(capture_board(), {fault(SimOp::CtrlIn, 0x7C, c.action)});
    Board& board = sim.open();
    EXPECT_CORE_ERROR(read_batch(board, {0x01, 0x02}), base::ErrorKind::Protocol, c.message);
    EXPECT_EQ(sim.count("ctrl-out"), 1u);
    EXPECT_EQ(sim.count("ctrl-in"), 1u);
  }
}

TEST(ReadBatch, ChunksOfSixtyFour) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  std::vector<uint8_t> registers(70, 0x7F);
  registers[0] = 0x00;
  const auto values = read_batch(board, registers);
  ASSERT_EQ(values.size(), 70u);
  EXPECT_EQ(values[0], 0x55);
  EXPECT_EQ(values[69], 0xA5);
  const auto requests = test::log_ops(sim.log(), "ctrl-out");
  ASSERT_EQ(requests.size(), 2u);
  // out_data is hex text, so 2 × 128 characters are 128 bytes, two per register for 64 registers,
  // and the second request carries the remaining 6. Each reply is likewise two bytes per register.
  EXPECT_EQ(test::out_data(requests[0]).size(), 2u * 128);
  EXPECT_EQ(test::out_data(requests[1]).size(), 2u * 12);
  const auto replies = test::log_ops(sim.log(), "ctrl-in");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find("len=128"), std::string::npos);
  EXPECT_NE(replies[1].find("len=12"), std::string::npos);
}

TEST(ReadBatch, WideAddressFailsItsChunkAfterEarlierChunksWereRead) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  std::vector<uint8_t> registers(70, 0x01);
  registers[69] = 0x80;
  // The 0x80 sits at position 69, in the second chunk, so the first 64 registers were already
  // requested and read when the check fails.
  EXPECT_CORE_ERROR(read_batch(board, registers), base::ErrorKind::Config, "batch read address 0x80 exceeds 7 bits");
  EXPECT_EQ(sim.count("ctrl-out"), 1u);
  EXPECT_EQ(sim.count("ctrl-in"), 1u);
}

TEST(WriteBatch, ChunksOfOneHundredTwentyEightPairs) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  std::vector<RegisterPair> pairs;
  for (int i = 0; i < 300; ++i) pairs.emplace_back(static_cast<uint8_t>(0x10 + i % 16), static_cast<uint8_t>(i));
  write_batch(board, pairs);
  const auto writes = test::log_ops(sim.log(), "ctrl-out");
  ASSERT_EQ(writes.size(), 3u);
  // The 300 pairs split as 128 + 128 + 44, and at two bytes per pair that gives 256, 256 and 88
  // bytes of OUT data.
  EXPECT_EQ(test::out_data(writes[0]).size(), 2u * 256);
  EXPECT_EQ(test::out_data(writes[1]).size(), 2u * 256);
  EXPECT_EQ(test::out_data(writes[2]).size(), 2u * 88);
  // Applied in order: the last write of register 0x1B (i = 299) wins.
  EXPECT_EQ(sim.host().board_model_for_test("ZUB0001")->direct_register(0x1B), static_cast<uint8_t>(299));
}

TEST(WriteBatch, WideAddressStopsBeforeItsChunk) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  // Position 150 lies in the second chunk, which spans positions 128 to 199.
  std::vector<RegisterPair> pairs(200, RegisterPair{0x20, 0x01});
  pairs[150] = {0x80, 0x00};
  EXPECT_CORE_ERROR(write_batch(board, pairs), base::ErrorKind::Config, "batch write address 0x80 exceeds 7 bits");
  EXPECT_EQ(sim.count("ctrl-out"), 1u);  // the first chunk is applied, nothing of the second is sent
  EXPECT_EQ(sim.host().board_model_for_test("ZUB0001")->direct_register(0x20), 0x01);
}

TEST(Batches, EmptyOnesSendNothing) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  write_batch(board, std::span<const RegisterPair>{});
  EXPECT_TRUE(read_batch(board, std::span<const uint8_t>{}).empty());
  EXPECT_TRUE(sim.log().empty());
}

TEST(Indirect, MultiByteReadWritesTheIndexOnceAndSteps) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  for (int i = 0; i < 70; ++i) write_indirect(board, static_cast<uint8_t>(0x20 + i), static_cast<uint8_t>(0xA0 + i));
  // The seventy single-byte writes come first, so only the OUTs after this count belong to the
  // multi-byte read.
  const size_t before = sim.count("ctrl-out");
  const auto bytes = read_indirect(board, 0x20, 70);
  ASSERT_EQ(bytes.size(), 70u);
  for (int i = 0; i < 70; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(0xA0 + i)) << i;
  const auto outs = test::log_ops(sim.log(), "ctrl-out");
  ASSERT_EQ(outs.size(), before + 3);  // index write, then two read requests (64 + 6)
  EXPECT_EQ(test::out_data(outs[before]), "0a010820");
}

TEST(Indirect, AddressesWrapAtTheTop) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  write_indirect(board, 0xFF, 0x42);
  // Reading three bytes from 0xFF continues at 0x00 and 0x01 rather than past the top, and the
  // simulated board holds 0x5A and 0xA5 there.
  EXPECT_EQ(read_indirect(board, 0xFF, 3), (std::vector<uint8_t>{0x42, 0x5A, 0xA5}));
}

TEST(Indirect, SingleByteReadLeavesTheModeAlone) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  write_indirect(board, 0x40, 0x99);
  EXPECT_EQ(read_indirect_byte(board, 0x40), 0x99);
  const auto outs = test::log_ops(sim.log(), "ctrl-out");
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(test::out_data(outs[0]), "08400999");
  EXPECT_EQ(test::out_data(outs[1]), "0840");
  EXPECT_EQ(test::out_data(outs[2]), "8900");
  // After the write, the single-byte read needs only the address OUT and one reply. It leaves the
  // board's indirect mode at 0, while the multi-byte read writes an index first.
  EXPECT_EQ(sim.host().board_model_for_test("ZUB0001")->indirect_mode(), 0);
}

TEST(Indirect, FilterConditionSetsTheIndexBeforeEveryByte) {
  SimBoardFixture sim(capture_board());
  Board& board = sim.open();
  write_filter_condition(board, 3, 0x000B1234);
  const auto outs = test::log_ops(sim.log(), "ctrl-out");
  ASSERT_EQ(outs.size(), 1u);
  // One OUT carries five index-then-byte writes: the condition 3 at 0xE7, then the value
  // 0x000B1234 lowest byte first at 0xE8 to 0xEB, so 0x0B lands at 0xEA.
  EXPECT_EQ(test::out_data(outs[0]), "08e7090308e8093408e9091208ea090b08eb0900");
  const auto model = sim.host().board_model_for_test("ZUB0001");
  EXPECT_EQ(model->indirect_byte(0xE7), 3);
  EXPECT_EQ(model->indirect_byte(0xEA), 0x0B);
}

}  // namespace
}  // namespace zub::core
