// Hardware identity: what each logic presents, the exact transfers of a read, the scratch
// test and the wait for the capture identity.
#include "core/identity.hpp"

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using sim::FaultActionKind;
using sim::LogicKind;
using sim::SimOp;
using test::action;
using test::fault;
using test::SimBoardFixture;

// Drives read_identity and wait_for_capture_identity against a simulated board, which board_with
// builds by setting the loaded logic, the capture module version and a broken scratch byte on top
// of the default board. Each test opens the board through SimBoardFixture and checks the returned
// HardwareIdentity through identity_text and is_capture_identity. It then checks the transfer log,
// the fault counts and the test clock to pin down how many transfers a read takes and when it
// stops. Fault rules on request 0x7C take a count and a number of matching transfers to let
// through first, so a fault can land on one chosen transfer.
sim::SimBoardConfig board_with(LogicKind logic, uint8_t capture_version = 2, bool scratch_broken = false) {
  auto board = test::sim_board("ZUB0001");
  board.logic = logic;
  board.capture_version = capture_version;
  board.scratch_broken = scratch_broken;
  return board;
}

// Only the capture image with module version 2 and a working scratch byte counts as capture.
// Versions 1 and 3, and version 2 with a broken scratch byte, show the same window fields and
// still fail, so both the module field and the scratch result take part in the check.
TEST(ReadIdentity, EachLogicStatePresentsItsIdentity) {
  struct Case {
    const char* name;
    sim::SimBoardConfig board;
    const char* text;
    bool capture;
  };
  const Case cases[] = {
      {"unconfigured", board_with(LogicKind::None),
       "board=0x00 logic=0x00 magic=0x00 win=0000/0x00 module=0000/0x00 scratch=fail", false},
      {"device image", board_with(LogicKind::Device),
       "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=444D/0x01 scratch=ok", false},
      {"capture image v2", board_with(LogicKind::Capture),
       "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4302/0x00 scratch=ok", true},
      {"capture image v1", board_with(LogicKind::Capture, 1),
       "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4301/0x00 scratch=ok", false},
      {"capture image v3", board_with(LogicKind::Capture, 3),
       "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4303/0x00 scratch=ok", false},
      {"broken scratch byte", board_with(LogicKind::Capture, 2, true),
       "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4302/0x00 scratch=fail", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(c.board);
    const HardwareIdentity id = read_identity(sim.open());
    EXPECT_EQ(identity_text(id), c.text);
    EXPECT_EQ(is_capture_identity(id), c.capture);
  }
}

// The read finds window bitmap 0x0F, which the text form does not print. Overwriting both bitmaps
// and both versions leaves is_capture_identity true, so none of these four fields is part of the
// check.
TEST(ReadIdentity, BitmapsAreReadButDoNotCount) {
  SimBoardFixture sim(board_with(LogicKind::Capture));
  HardwareIdentity id = read_identity(sim.open());
  EXPECT_EQ(id.win_bitmap, 0x0F);
  EXPECT_EQ(id.module_bitmap, 0x00);
  id.win_bitmap = 0x00;
  id.module_bitmap = 0xFF;
  id.logic_version = 0x99;
  id.module_version = 0x11;
  EXPECT_TRUE(is_capture_identity(id));
}

TEST(ReadIdentity, SendsTwelveOutsAndFiveIns) {
  SimBoardFixture sim(board_with(LogicKind::Capture));
  read_identity(sim.open());
  std::vector<std::string> outs;
  for (const auto& line : test::log_ops(sim.log(), "ctrl-out")) outs.push_back(test::out_data(line));
  // The twelve OUTs are one for the first three bytes, two each for the window and module
  // identities, three for each scratch value and one restore. Every group but the restore ends
  // with one of the five INs.
  const std::vector<std::string> expected = {
      "80008100ff00",  // read board id, logic version, magic
      "0a010800",     "8900890089008900",  // window identity
      "0a0108e0",     "8900890089008900",  // module identity
      "0805095a",     "0805",           "8900",  // scratch 0x5A
      "080509a5",     "0805",           "8900",  // scratch 0xA5
      "08050900",                                // restore
  };
  EXPECT_EQ(outs, expected);
  const auto ins = test::log_ops(sim.log(), "ctrl-in");
  ASSERT_EQ(ins.size(), 5u);
  EXPECT_TRUE(ins[0].ends_with("len=6 -> ok 80558112ffa5")) << ins[0];
  // The restore leaves the board's indirect byte 0x05 at 0x00 after both test values have been
  // written.
  EXPECT_EQ(sim.host().board_model_for_test("ZUB0001")->indirect_byte(0x05), 0x00);
}

TEST(ReadIdentity, ScratchTestTriesBothValuesAfterAMismatch) {
  SimBoardFixture sim(board_with(LogicKind::Capture, 2, true));
  EXPECT_FALSE(read_identity(sim.open()).scratch_ok);
  // Even after the first value reads back wrong, each test value is written exactly once: a
  // mismatch is not retried and does not skip the second value.
  EXPECT_EQ(test::log_ops(sim.log(), "ctrl-out", "data=0805095a").size(), 1u);
  EXPECT_EQ(test::log_ops(sim.log(), "ctrl-out", "data=080509a5").size(), 1u);
}

TEST(ReadIdentity, FailedRestoreIsIgnored) {
  // The twelfth OUT is the restore; it stalls on both of its sends.
  SimBoardFixture sim(board_with(LogicKind::Capture),
                      {fault(SimOp::CtrlOut, 0x7C, action(FaultActionKind::Stall), 2, 11)});
  const HardwareIdentity id = read_identity(sim.open());
  EXPECT_TRUE(is_capture_identity(id));
  EXPECT_EQ(sim.count("ctrl-out", "-> stall"), 2u);
  // With the restore lost, the scratch byte keeps 0xA5, the second test value, yet the read still
  // returns the capture identity.
  EXPECT_EQ(sim.host().board_model_for_test("ZUB0001")->indirect_byte(0x05), 0xA5);
}

TEST(ReadIdentity, AnErrorStopsTheReadAtOnce) {
  // The third IN (module identity) disconnects: nothing follows, not even the restore.
  SimBoardFixture sim(board_with(LogicKind::Capture),
                      {fault(SimOp::CtrlIn, 0x7C, action(FaultActionKind::Disconnect), 1, 2)});
  EXPECT_CORE_ERROR(read_identity(sim.open()), base::ErrorKind::Usb, "device disconnected");
  // Three INs and five OUTs mean the failing IN was the last transfer. The module identity's two
  // OUTs went out before it, and no scratch step or restore followed.
  EXPECT_EQ(sim.count("ctrl-in"), 3u);
  EXPECT_EQ(sim.count("ctrl-out"), 5u);
}

TEST(WaitForCaptureIdentity, ReturnsAtOnceWhenPresent) {
  SimBoardFixture sim(board_with(LogicKind::Capture));
  const HardwareIdentity id = wait_for_capture_identity(sim.open());
  EXPECT_TRUE(is_capture_identity(id));
  EXPECT_EQ(sim.count("ctrl-in"), 5u);
  // A capture identity on the first read costs one read of five INs and no sleep on the test
  // clock.
  EXPECT_TRUE(sim.clock().sleeps().empty());
}

TEST(WaitForCaptureIdentity, ReportsTheLastIdentityAfterTwoSeconds) {
  SimBoardFixture sim(board_with(LogicKind::None));
  EXPECT_CORE_ERROR(wait_for_capture_identity(sim.open()), base::ErrorKind::Protocol,
                    "hardware did not present the capture identity within 2000 ms (last identity: board=0x00 "
                    "logic=0x00 magic=0x00 win=0000/0x00 module=0000/0x00 scratch=fail)");
  // Reads at 0, 50, ..., 2000 ms: the first at once, the last at the deadline.
  EXPECT_EQ(sim.count("ctrl-in"), 41u * 5);
  // Even with the logic unconfigured, every read completes all five INs, and the clock stops
  // exactly on the two-second deadline rather than past it.
  EXPECT_EQ(sim.clock().elapsed(), std::chrono::milliseconds(2000));
}

TEST(WaitForCaptureIdentity, ReportsTheDisplayTextOfTheLastError) {
  SimBoardFixture sim(board_with(LogicKind::Capture), {fault(SimOp::CtrlIn, 0x7C, action(FaultActionKind::Disconnect))});
  EXPECT_CORE_ERROR(wait_for_capture_identity(sim.open()), base::ErrorKind::Protocol,
                    "hardware did not present the capture identity within 2000 ms (usb error: device disconnected)");
  // Every IN disconnects, so the timeout message carries the last error's display text in place of
  // an identity.
  EXPECT_GE(sim.clock().elapsed(), std::chrono::milliseconds(2000));
}

TEST(WaitForCaptureIdentity, KeepsReadingThroughErrors) {
  // Ten failed reads (each one IN) and then the board answers.
  SimBoardFixture sim(board_with(LogicKind::Capture),
                      {fault(SimOp::CtrlIn, 0x7C, action(FaultActionKind::Fault), 10)});
  EXPECT_TRUE(is_capture_identity(wait_for_capture_identity(sim.open())));
  // Each failed read costs one 50 ms pause, so ten failures put the clock at 500 ms when the
  // eleventh read succeeds.
  EXPECT_EQ(sim.clock().elapsed(), std::chrono::milliseconds(10 * 50));
}

}  // namespace
}  // namespace zub::core
