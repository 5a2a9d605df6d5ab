// The capture image load through the real libusb backend: the chunks on bulk OUT, the
// configuration wait, FINISH_CONFIG and the identity of the running image.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/image_load.hpp"
#include "core/image_store.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

TEST(EmulatedImageLoad, BuiltInCaptureImageLoadsInChunksAndRuns) {
  // Runs the load under both URB layouts libusb may use, so the chunk counts checked below must
  // hold whether or not one bulk transfer is split into several URBs.
  for (bool scatter_gather : {true, false}) {
    SCOPED_TRACE(scatter_gather ? "one URB per transfer" : "16 KiB URBs");
    UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001")}, {}}, {scatter_gather}, keep_everything());
    platform::LibusbHost host;
    core::Board board = open_emulated(host, "ZUB0001");
    // Lines logged up to here come from opening the board; they are erased below so only the image
    // load's traffic is counted.
    const size_t start = emulation.bus().log_lines().size();
    const core::WipedImage image(core::take_builtin_image(core::AssetKind::CaptureImage));
    const core::HardwareIdentity id = core::load_capture_image(board, image.bytes());
    EXPECT_TRUE(core::is_capture_identity(id)) << core::identity_text(id);

    std::vector<std::string> log = emulation.bus().log_lines();
    log.erase(log.begin(), log.begin() + static_cast<ptrdiff_t>(start));
    const size_t size = image.bytes().size();
    const std::vector<std::string> chunks = log_ops(log, "bulk-out");
    // Ceiling division: one bulk-out per chunk, the last one carrying the remainder; with
    // 4096-byte chunks, a 10000-byte image gives 3 writes.
    ASSERT_EQ(chunks.size(), (size + core::kImageChunkBytes - 1) / core::kImageChunkBytes);
    // Every chunk but the last must be full, so the loop stops one short of the end.
    for (size_t i = 0; i + 1 < chunks.size(); ++i) {
      EXPECT_TRUE(chunks[i].ends_with("ep=0x01 len=4096 -> ok 4096 bytes")) << chunks[i];
    }
    EXPECT_EQ(log_ops(log, "ctrl-out", "req=0x79 val=0x0002").size(), 1u) << "download prepared once";
    // The size is split across two fields: bits 0–15 go in val, and bits 16–23 go in the high byte
    // of idx. For example, 0x012345 gives val=0x2345 idx=0x0100.
    const uint32_t announced = static_cast<uint32_t>(size);
    EXPECT_EQ(log_ops(log, "ctrl-out", fmt::format("req=0x73 val=0x{:04X} idx=0x{:04X}", announced & 0xFFFF,
                                                   ((announced >> 16) & 0xFF) << 8))
                  .size(),
              1u);
    EXPECT_EQ(log_ops(log, "ctrl-out", "req=0x74").size(), 1u) << "FINISH_CONFIG once configured";
    // At least once, because the status is polled until the board reports it is configured.
    EXPECT_GE(log_ops(log, "ctrl-in", "req=0x75 val=0x0000 idx=0x0000").size(), 1u) << "status polled";
    // The board model's own logic kind shows the image took effect on the simulated side, apart
    // from the identity read back.
    EXPECT_EQ(emulation.bus().board_model("ZUB0001")->logic(), sim::LogicKind::Capture);
  }
}

}  // namespace
}  // namespace zub::test
