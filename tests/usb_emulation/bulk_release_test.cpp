// A bulk read the board never answers, through the real libusb backend: the queue's release
// gives up after its timeout, and the read with its buffer is freed once it ends after all,
// late or by an unplug (the sanitizer builds see a leak or a late write otherwise).
#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "core/vendor.hpp"
#include "support/expect_core_error.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

// Runs control transfers (each runs libusb's event handling, where the late completion is
// reaped) until the emulated bus holds no URB, within a bound.
bool reaped_after_control_transfers(UsbEmulation& emulation, core::Board& board) {
  for (int attempt = 0; attempt < 1000 && emulation.urbs_held() > 0; ++attempt) {
    try {
      core::read_app1_version(board);
    } catch (const base::CoreError&) {
      // A board that is gone still runs the event handling.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return emulation.urbs_held() == 0;
}

TEST(EmulatedBulkRelease, AReadThatNeverReturnsIsFreedOnceItEnds) {
  for (bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "the board is unplugged" : "the board lets it go late");
    sim::SimBoardConfig board_config = emulated_board(kSerial, sim::LogicKind::Capture);
    board_config.reboot.delay_ms = 20;
    UsbEmulation emulation(
        sim::SimConfig{{board_config}, {fault(sim::SimOp::BulkIn, std::nullopt, action(sim::FaultActionKind::Hang), 1)}});
    platform::LibusbHost host;
    core::Board board = open_emulated(host, kSerial);
    const uint8_t address = board.summary().address;
    {
      std::unique_ptr<platform::BulkQueue> queue = board.device().open_bulk(core::kBulkInEndpoint);
      queue->submit(0, 4096);
      EXPECT_EQ(queue->release(std::chrono::milliseconds(50)), 1u) << "left in flight after the timeout";
      EXPECT_EQ(queue->pending(), 0u);
      EXPECT_THROW(queue->submit(0, 4096), platform::HostError);
    }
    EXPECT_EQ(emulation.urbs_held(), 1u);

    if (!unplugged) {
      EXPECT_EQ(emulation.bus().let_go_hung(), 1u);
      EXPECT_TRUE(reaped_after_control_transfers(emulation, board));
      EXPECT_FALSE(board.disconnected());
      continue;
    }
    // The firmware reboot takes the board off the bus; the kernel ends the read -ESHUTDOWN.
    core::vendor_out(board, core::kRebootMcu, core::kRebootGuard, core::kRebootGuard);
    const std::optional<uint8_t> back = emulation.wait_replugged(kSerial, address);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(wait_listed(host, kSerial, *back).has_value());
    core::Board returned = open_emulated(host, kSerial);
    EXPECT_TRUE(reaped_after_control_transfers(emulation, returned));
    // The old handle learns that its board is gone from its next request.
    EXPECT_CORE_ERROR(core::read_app1_version(board), base::ErrorKind::Usb, "device disconnected");
    EXPECT_TRUE(board.disconnected());
    EXPECT_FALSE(returned.disconnected());
  }
}

}  // namespace
}  // namespace zub::test
