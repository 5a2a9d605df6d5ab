// Vendor requests: retry rules as the board sees them, reply checks and the status queries.
#include "core/vendor.hpp"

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

struct RetryCase {
  const char* name;
  FaultActionKind kind;
  uint32_t number;
  size_t transfers;  // as the board sees them
  base::ErrorKind error_kind;
  const char* message;
};

TEST(VendorIn, RetriesOnlyFailuresThatAreNeitherTimeoutNorStall) {
  const RetryCase cases[] = {
      {"timeout", FaultActionKind::Timeout, 0, 1, base::ErrorKind::Timeout, "vendor request 0x75: transfer timed out"},
      {"stall", FaultActionKind::Stall, 0, 1, base::ErrorKind::Protocol, "vendor request 0x75: endpoint stalled"},
      {"disconnect", FaultActionKind::Disconnect, 0, 2, base::ErrorKind::Usb, "device disconnected"},
      {"fault", FaultActionKind::Fault, 0, 2, base::ErrorKind::Usb, "vendor request 0x75: hardware fault"},
      {"invalid", FaultActionKind::Invalid, 0, 2, base::ErrorKind::Usb, "vendor request 0x75: invalid argument"},
      {"other", FaultActionKind::Other, 31, 2, base::ErrorKind::Usb, "vendor request 0x75: os error 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row builds a fresh simulated board, so transfer counts and recorded sleeps start from
    // zero.
    SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlIn, 0x75, action(c.kind, c.number))});
    // open() gives a board attached to the simulator, so every query below goes through the
    // simulated control pipe.
    Board& board = sim.open();
    // get_app_status goes out as request 0x75. The fault here has no count and hits every try, so
    // a retried row still ends with the error of its second try.
    EXPECT_CORE_ERROR(get_app_status(board), c.error_kind, c.message);
    // Only control-in operations for request 0x75 are counted. Timeout and stall give up after one
    // transfer, and every other kind is tried twice.
    EXPECT_EQ(sim.count("ctrl-in", "req=0x75"), c.transfers);
    // The only pause is the 2 ms before the second try.
    EXPECT_EQ(sim.clock().sleeps().size(), c.transfers - 1);
  }
}

// The trailing 1 limits the fault to a single transfer, so the retry reaches the simulator's
// normal reply. read_app1_version also goes out as request 0x75 and returns the value the default
// simulated board answers with.
TEST(VendorIn, SecondTryAnswers) {
  SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlIn, 0x75, action(FaultActionKind::Fault), 1)});
  Board& board = sim.open();
  EXPECT_EQ(read_app1_version(board), 0x1A1124EAu);
  EXPECT_EQ(sim.count("ctrl-in", "req=0x75"), 2u);
  // ASSERT stops here before sleeps()[0] is read when no pause was recorded.
  ASSERT_EQ(sim.clock().sleeps().size(), 1u);
  EXPECT_EQ(sim.clock().sleeps()[0], std::chrono::milliseconds(2));
}

// Unlike IN requests, OUT requests are sent again after a timeout or a disconnect. A stall ends
// SET_IDLE after one transfer while REG_BATCH is sent twice, so whether a stall is retried depends
// on the request.
TEST(VendorOut, RetriesEverythingButAStallWithoutTheFlag) {
  struct OutCase {
    const char* name;
    VendorOut request;
    FaultActionKind kind;
    size_t transfers;
    base::ErrorKind error_kind;
    const char* message;
  };
  const OutCase cases[] = {
      {"timed-out SET_MODE is sent twice", kSetMode, FaultActionKind::Timeout, 2, base::ErrorKind::Timeout,
       "vendor request 0x79: transfer timed out"},
      {"stalled SET_IDLE gives up", kSetIdle, FaultActionKind::Stall, 1, base::ErrorKind::Protocol,
       "vendor request 0x78: endpoint stalled"},
      {"stalled REG_BATCH is sent twice", kRegBatchOut, FaultActionKind::Stall, 2, base::ErrorKind::Protocol,
       "vendor request 0x7C: endpoint stalled"},
      {"disconnect", kFinishConfig, FaultActionKind::Disconnect, 2, base::ErrorKind::Usb, "device disconnected"},
      {"timed-out REBOOT_MCU is sent twice", kRebootMcu, FaultActionKind::Timeout, 2, base::ErrorKind::Timeout,
       "vendor request 0x77: transfer timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is keyed on the request byte of the row's VendorOut entry, so only that request
    // fails.
    SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, c.request.request, action(c.kind))});
    Board& board = sim.open();
    const std::vector<uint8_t> pair = {0x10, 0x00};
    // Only REG_BATCH carries a payload, the two bytes in pair. Every other request is sent without
    // data.
    const std::span<const uint8_t> data = c.request.request == kReqRegBatch ? std::span<const uint8_t>(pair)
                                                                           : std::span<const uint8_t>();
    // The reboot request is sent with kRebootGuard as both value and index. Every other request
    // uses value 1 and index 0.
    const bool reboot = c.request.request == kRebootMcu.request;
    EXPECT_CORE_ERROR(vendor_out(board, c.request, reboot ? kRebootGuard : 1, reboot ? kRebootGuard : 0, data),
                      c.error_kind, c.message);
    EXPECT_EQ(sim.count("ctrl-out"), c.transfers);
  }
}

// Worked number: SET_DOWNLOAD_SIZE times out on both tries, and each try blocks for the 5000 ms
// taken from the request table. With the 2 ms retry pause between them, the fake clock moves 10002
// ms.
TEST(VendorOut, TimeoutsComeFromTheRequestTable) {
  // A timeout fault blocks for the host's timeout, so the fake time shows what was asked.
  SimBoardFixture sim(test::sim_board("ZUB0001"), {fault(SimOp::CtrlOut, 0x73, action(FaultActionKind::Timeout))});
  Board& board = sim.open();
  EXPECT_CORE_ERROR(vendor_out(board, kSetDownloadSize, 0x2710, 0), base::ErrorKind::Timeout,
                    "vendor request 0x73: transfer timed out");
  EXPECT_EQ(sim.clock().elapsed(), std::chrono::milliseconds(5000 + 2 + 5000));
}

// A Short fault cuts the reply of request 0x75 down to keep bytes. The index picks the query, 0
// for status, 1 for the APP1 version and 2 for the APP2 status. Even an empty reply is a protocol
// error.
TEST(AppQueries, ShortRepliesAreProtocolErrors) {
  struct ShortCase {
    const char* name;
    uint16_t index;
    uint32_t keep;
    const char* message;
  };
  const ShortCase cases[] = {
      {"status", 0, 1, "GET_APP_STATUS returned 1 bytes"},
      {"status empty", 0, 0, "GET_APP_STATUS returned 0 bytes"},
      {"app1", 1, 3, "APP1 version read failed"},
      {"app2", 2, 4, "APP2 status read failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = fault(SimOp::CtrlIn, 0x75, action(FaultActionKind::Short, c.keep));
    // The rule is narrowed to the row's index, so it fires only on the control-in of the query
    // being run.
    rule.index = c.index;
    SimBoardFixture sim(test::sim_board("ZUB0001"), {rule});
    Board& board = sim.open();
    // Only the query whose index matches runs, so a single control-in reaches the simulator for
    // each row.
    auto query = [&] {
      if (c.index == 0) get_app_status(board);
      if (c.index == 1) read_app1_version(board);
      if (c.index == 2) read_app2_status(board);
    };
    EXPECT_CORE_ERROR(query(), base::ErrorKind::Protocol, c.message);
    EXPECT_EQ(sim.count("ctrl-in"), 1u);  // a short reply is not retried
  }
}

TEST(AppQueries, DecodeTheReplies) {
  // The simulated board answers with the versions set in config.
  auto config = test::sim_board("ZUB0001");
  config.app1_version = 0x19061501;
  config.app2_version = 0x1A1124EA;
  config.app2_valid = true;
  SimBoardFixture sim(config);
  Board& board = sim.open();
  EXPECT_EQ(read_app1_version(board), 0x19061501u);
  const App2Status app2 = read_app2_status(board);
  EXPECT_EQ(app2.version, 0x1A1124EAu);
  EXPECT_TRUE(app2.valid);
  const AppStatus status = get_app_status(board);
  // The default simulated status has state 0, which does not count as configuration complete.
  EXPECT_EQ(status.state, 0);
  EXPECT_FALSE(status.configuration_complete());
  // Worked reply: the APP2 status is five bytes, the version least significant byte first (ea 24
  // 11 1a), then 01 for valid.
  const std::string app2_line = test::log_ops(sim.log(), "ctrl-in", "idx=0x0002").at(0);
  EXPECT_TRUE(app2_line.ends_with("len=5 -> ok ea24111a01")) << app2_line;
}

TEST(AppStatusDecoding, SplitsStateAndFlags) {
  // A status built from 0x03, 0xA0, 0x7E reports configuration complete, and one built from 0x01,
  // 0, 0 does not.
  const AppStatus status{0x03, 0xA0, 0x7E};
  EXPECT_TRUE(status.configuration_complete());
  EXPECT_FALSE((AppStatus{0x01, 0, 0}).configuration_complete());
}

// control_out returns an optional transfer error instead of throwing. A payload one byte over
// kMaxControlData is refused as InvalidArgument before anything reaches the simulator, so the log
// holds no control-out.
TEST(ControlOut, RefusesOversizedData) {
  SimBoardFixture sim(test::sim_board("ZUB0001"));
  Board& board = sim.open();
  const std::vector<uint8_t> data(kMaxControlData + 1, 0);
  const auto error = control_out(board, kReqRegBatch, 0, 0, data, std::chrono::milliseconds(1500));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->failure, platform::TransferFailure::InvalidArgument);
  EXPECT_EQ(sim.count("ctrl-out"), 0u);
}

}  // namespace
}  // namespace zub::core
