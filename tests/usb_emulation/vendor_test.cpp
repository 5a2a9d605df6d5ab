// Vendor requests through the real libusb backend: the register window, the exact transfers
// of an identity read, and how a stalled or unanswered request reaches the caller.
#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/registers.hpp"
#include "core/vendor.hpp"
#include "support/expect_core_error.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

// Compares every control transfer that one identity read issues, in order, against fixed payloads.
TEST(EmulatedVendor, IdentityReadSendsItsExactTransfers) {
  UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001", sim::LogicKind::Capture)}, {}}, {},
                         keep_everything());
  platform::LibusbHost host;
  core::Board board = open_emulated(host, "ZUB0001");
  // Log lines from opening the board are counted here and cut below, so only the identity read's
  // transfers remain.
  const size_t start = emulation.bus().log_lines().size();
  const core::HardwareIdentity id = core::read_identity(board);
  EXPECT_EQ(core::identity_text(id), "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4302/0x00 scratch=ok");

  std::vector<std::string> log = emulation.bus().log_lines();
  log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(start));
  std::vector<std::string> outs;
  // Collects the data of each control-out transfer, in the order sent.
  for (const std::string& line : log_ops(log, "ctrl-out")) outs.push_back(out_data(line));
  const std::vector<std::string> expected = {
      "80008100ff00", "0a010800", "8900890089008900", "0a0108e0", "8900890089008900", "0805095a",
      "0805",         "8900",     "080509a5",         "0805",     "8900",             "08050900",
  };
  EXPECT_EQ(outs, expected);
  const std::vector<std::string> ins = log_ops(log, "ctrl-in");
  // Five control-in transfers are expected; only the first reply is checked, by its suffix.
  ASSERT_EQ(ins.size(), 5u);
  EXPECT_TRUE(ins[0].ends_with("len=6 -> ok 80558112ffa5")) << ins[0];
}

TEST(EmulatedVendor, RegisterWindowWritesAndReadsTheBoard) {
  UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001", sim::LogicKind::Capture)}, {}});
  platform::LibusbHost host;
  core::Board board = open_emulated(host, "ZUB0001");
  core::write_indirect(board, core::kIndScratch, 0x3C);
  // The write is checked in the board model first, then read back through the backend.
  EXPECT_EQ(emulation.bus().board_model("ZUB0001")->indirect_byte(core::kIndScratch), 0x3C);
  EXPECT_EQ(core::read_indirect_byte(board, core::kIndScratch), 0x3C);
  EXPECT_EQ(core::read_batch(board, {core::kRegBoardId, core::kRegMagic}), (std::vector<uint8_t>{0x55, 0xA5}));
  EXPECT_EQ(core::read_app1_version(board), sim::kBuiltInFirmwareVersion);
}

// Each case gets a fresh emulation with only its own fault rules, runs one request, and checks the
// error kind and message.
TEST(EmulatedVendor, RefusedAndUnansweredRequestsMapToTheirErrors) {
  struct Case {
    const char* name;
    std::vector<sim::FaultRule> faults;
    std::function<void(core::Board&)> run;
    base::ErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"unknown request stalls", {},
       [](core::Board& b) { core::vendor_out(b, 0x70, 0, 0, {}, std::chrono::milliseconds(500), false); },
       base::ErrorKind::Protocol, "vendor request 0x70: endpoint stalled"},
      {"unknown query stalls", {}, [](core::Board& b) { core::vendor_in(b, 9, 4); }, base::ErrorKind::Protocol,
       "vendor request 0x75: endpoint stalled"},
      // libusb's own timeout discards the URB the board never answers.
      {"unanswered query times out",
       {fault(sim::SimOp::CtrlIn, core::kReqAppQuery, action(sim::FaultActionKind::Timeout))},
       [](core::Board& b) { core::read_app1_version(b); }, base::ErrorKind::Timeout,
       "vendor request 0x75: transfer timed out"},
      {"a fault on both tries",
       {fault(sim::SimOp::CtrlOut, 0x78, action(sim::FaultActionKind::Fault))},
       [](core::Board& b) { core::vendor_out(b, core::kSetIdle, 0, 0); }, base::ErrorKind::Usb,
       "vendor request 0x78: hardware fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001", sim::LogicKind::Capture)}, c.faults});
    platform::LibusbHost host;
    core::Board board = open_emulated(host, "ZUB0001");
    EXPECT_CORE_ERROR(c.run(board), c.kind, c.message);
    // None of these errors may leave the board marked as disconnected.
    EXPECT_FALSE(board.disconnected());
  }
}

}  // namespace
}  // namespace zub::test
