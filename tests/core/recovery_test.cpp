// Board recovery at its three levels through the simulated board, with the failures each
// level tolerates and the ones it returns.
#include "core/recovery.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "core/identity.hpp"
#include "core/vendor.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using namespace std::chrono_literals;
using sim::FaultActionKind;
using sim::SimOp;
using test::action;
using test::fault;
using test::log_ops;
using test::SimBoardFixture;

// Calls recover_board at levels 1 to 3 against the simulated host and checks the host's own log
// lines through count, where reboots and returns appear as gone and back entries. Level 1 sends
// only the idle request 0x78. Level 2 also reloads the capture image, and level 3 reboots through
// 0x77, waits for the board to return and then reloads. The tests fix which failures each level
// rides over, such as a stalled first idle or downloads the board disconnects, and which ones it
// returns at once.
size_t count(SimBoardFixture& sim, std::string_view op, std::string_view part = "") {
  return log_ops(sim.host().log_lines_for_test(), op, part).size();
}

TEST(RecoverBoard, LevelOutsideOneToThreeTouchesNothing) {
  for (uint8_t level : {0, 4, 255}) {
    SCOPED_TRACE(level);
    SimBoardFixture sim(test::sim_board("ZUB0001"));
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", level, sim.clock()), base::ErrorKind::Config,
                      "recovery level must be between 1 and 3");
    // An out-of-range level is refused before the device is even looked up, so the host log stays
    // empty.
    EXPECT_TRUE(sim.host().log_lines_for_test().empty());
  }
}

TEST(RecoverBoard, LevelOneOnlyIdles) {
  {
    SimBoardFixture sim(test::sim_board("ZUB0001"));
    Board board = recover_board(sim.host(), "ZUB0001", 1, sim.clock());
    EXPECT_EQ(count(sim, "ctrl-out"), 1u);
    EXPECT_EQ(count(sim, "ctrl-out", "req=0x78 val=0x0000 idx=0x0000 data= -> ok"), 1u);
  }
  {
    SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, 0x78, action(FaultActionKind::Stall))});
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 1, sim.clock()), base::ErrorKind::Protocol,
                      "vendor request 0x78: endpoint stalled");
  }
  {
    SimBoardFixture sim(test::sim_board("ZUB0001"));
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0002", 1, sim.clock()), base::ErrorKind::NotFound,
                      "no ZUB device with serial ZUB0002");
  }
}

TEST(RecoverBoard, LevelTwoReloadsEvenWhenTheFirstIdleFails) {
  // Only the first 0x78 stalls. The level still loads the image and sends a second idle that
  // succeeds.
  SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, 0x78, action(FaultActionKind::Stall), 1)});
  Board board = recover_board(sim.host(), "ZUB0001", 2, sim.clock());
  EXPECT_TRUE(is_capture_identity(read_identity(board)));
  EXPECT_EQ(count(sim, "ctrl-out", "req=0x78 val=0x0000 idx=0x0000 data= -> stall"), 1u);
  EXPECT_EQ(count(sim, "ctrl-out", "req=0x78 val=0x0000 idx=0x0000 data= -> ok"), 1u);
  // The 18 bulk-outs are the 17 full chunks and the 368-byte tail of the 70000-byte built-in
  // image, and no 0x77 reboot request is sent.
  EXPECT_EQ(count(sim, "bulk-out"), 18u);
  EXPECT_EQ(count(sim, "ctrl-out", "req=0x77"), 0u);
}

TEST(RecoverBoard, LevelThreeRebootsWaitsAndReloads) {
  struct Case {
    const char* name;
    bool ack;
  };
  for (const Case c : {Case{"acknowledged reboot", true}, Case{"board gone before it answers", false}}) {
    SCOPED_TRACE(c.name);
    auto config = test::sim_board("ZUB0001");
    config.app1_version = 0x19061501;
    config.reboot.ack = c.ack;
    SimBoardFixture sim(config);
    Board board = recover_board(sim.host(), "ZUB0001", 3, sim.clock());
    const auto lines = sim.host().log_lines_for_test();
    // With or without the reboot acknowledgment, the level succeeds and its last transfer is the
    // idle request. The board comes back at address 6, still running its APP1 version.
    EXPECT_NE(lines.back().find("ctrl-out ZUB0001 req=0x78"), std::string::npos) << lines.back();
    EXPECT_EQ(board.summary().address, 6);
    EXPECT_EQ(read_app1_version(board), 0x19061501u);
    EXPECT_TRUE(is_capture_identity(read_identity(board)));
    EXPECT_EQ(count(sim, "gone"), 1u);
    EXPECT_EQ(count(sim, "back", "addr=6 app1=0x19061501"), 1u);
    EXPECT_EQ(count(sim, "ctrl-out", "req=0x73"), 1u);
  }
}

TEST(RecoverBoard, LevelThreeRetriesLoadsThatTheBoardDisconnects) {
  {
    auto config = test::sim_board("ZUB0001");
    config.disconnect_on_download = 2;
    SimBoardFixture sim(config);
    Board board = recover_board(sim.host(), "ZUB0001", 3, sim.clock());
    EXPECT_TRUE(is_capture_identity(read_identity(board)));
    EXPECT_EQ(count(sim, "bulk-out", "-> disconnected"), 2u);
    // Two disconnected downloads add two returns to the reboot's one, three in all, and the board
    // ends at address 8.
    EXPECT_EQ(count(sim, "gone"), 3u);
    EXPECT_EQ(board.summary().address, 8);
  }
  {
    auto config = test::sim_board("ZUB0001");
    config.disconnect_on_download = 3;
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 3, sim.clock()), base::ErrorKind::Usb,
                      "device disconnected");
    // With a third disconnect, the level stops after three announcements and returns the USB
    // error, so at most three downloads are tried.
    EXPECT_EQ(count(sim, "ctrl-out", "req=0x73"), 3u);
  }
}

TEST(RecoverBoard, LevelThreeReturnsOtherFailuresAtOnce) {
  {
    auto config = test::sim_board("ZUB0001");
    config.config = "never";
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 3, sim.clock()), base::ErrorKind::Timeout,
                      "hardware configuration did not complete within 10 s");
    EXPECT_EQ(count(sim, "ctrl-out", "req=0x73"), 1u) << "a timeout is not retried";
  }
  {
    SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, 0x77, action(FaultActionKind::Timeout))});
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 3, sim.clock()), base::ErrorKind::Timeout,
                      "vendor request 0x77: transfer timed out");
    // The reboot request is sent twice before its timeout is returned.
    EXPECT_EQ(count(sim, "ctrl-out", "req=0x77"), 2u);
  }
  {
    // A valid APP2 of another version takes over at the reboot: the board does not come
    // back with the version it had.
    auto config = test::sim_board("ZUB0001");
    // The expected version in the message is the one the board ran before the reboot, and a return
    // with any other version fails as a timeout.
    config.app2_version = 0x1A1124EB;
    config.app2_valid = true;
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 3, sim.clock()), base::ErrorKind::Timeout,
                      "device ZUB0001 did not return after reboot (running 2026.11.24.235, expected "
                      "2026.11.24.234)");
  }
  {
    auto config = test::sim_board("ZUB0001");
    config.reboot.return_mode = "never";
    SimBoardFixture sim(config);
    // A board that never comes back fails with the last lookup's not-found message inside the
    // timeout error.
    EXPECT_CORE_ERROR(recover_board(sim.host(), "ZUB0001", 3, sim.clock()), base::ErrorKind::Timeout,
                      "device ZUB0001 did not return after reboot (not found: no ZUB device with serial ZUB0001)");
  }
}

}  // namespace
}  // namespace zub::core
