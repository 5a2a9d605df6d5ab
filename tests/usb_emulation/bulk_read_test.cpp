// Bulk reads through the real libusb backend when libusb splits each transfer into 16 KiB URBs
// chained as continuations: a failed URB ends the rest of its own transfer, and the transfers
// queued behind it read on.
#include <gtest/gtest.h>

#include "core/registers.hpp"
#include "sim/board_model.hpp"  // kRegProbeCtrl
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

constexpr size_t kTransferBytes = 64 * 1024;  // four URBs each
constexpr size_t kTransfers = 4;

TEST(EmulatedBulkRead, AFailedUrbEndsOnlyItsOwnTransfer) {
  // The probe stream fails its first read; it fills every other one whole, slowly enough that
  // the transfers behind the failed one are still waiting when it fails.
  sim::SimBoardConfig board = emulated_board(kSerial, sim::LogicKind::Capture);
  board.probe_rate_mbps = 1;
  board.probe.failed_completions = 1;
  board.stream.random_cuts = false;
  UsbEmulation emulation(sim::SimConfig{{board}, {}}, {.scatter_gather = false});
  platform::LibusbHost host;
  core::Board opened = open_emulated(host, kSerial);
  std::unique_ptr<platform::BulkQueue> queue = opened.device().open_bulk(core::kBulkInEndpoint);
  for (size_t slot = 0; slot < kTransfers; ++slot) queue->submit(slot, kTransferBytes);

  core::write_batch(opened, {{sim::kRegProbeCtrl, 0x0A}});
  std::vector<platform::BulkCompletion> completions;
  while (completions.size() < kTransfers) {
    std::optional<platform::BulkCompletion> done = queue->next_completion(std::chrono::seconds(10));
    if (!done) break;
    completions.push_back(*done);
  }
  core::write_batch(opened, {{sim::kRegProbeCtrl, 0x00}});

  ASSERT_EQ(completions.size(), kTransfers);
  ASSERT_FALSE(completions[0].result.ok());
  EXPECT_EQ(completions[0].result.error->failure, platform::TransferFailure::Fault);
  for (size_t i = 1; i < kTransfers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(completions[i].result.ok());
    EXPECT_EQ(completions[i].result.length, kTransferBytes) << "a transfer behind the failed one was cut";
  }
}

}  // namespace
}  // namespace zub::test
