// Discovery and opening through the real libusb backend: what the kernel's sysfs and the
// board's descriptors say, as the rest of the system reads them, and a board that one open
// holds while another tries it.
#include <gtest/gtest.h>

#include "core/discovery.hpp"
#include "core/registers.hpp"
#include "sim/board_model.hpp"  // kRegProbeCtrl
#include "support/expect_core_error.hpp"
#include "usb_emulation/emulation_test_support.hpp"

namespace zub::test {
namespace {

TEST(EmulatedDiscovery, LibusbListsEachBoardWithItsIdentityAndPlace) {
  struct Case {
    const char* name;
    sim::SimBoardConfig board;
    std::string speed;
  };
  sim::SimBoardConfig deep = emulated_board("ZUB-DEEP.7");
  deep.port_chain = {2, 3};
  deep.address = 9;
  deep.bcd_device = 0x1702;
  deep.speed = platform::UsbSpeed::Full;
  sim::SimBoardConfig other = emulated_board("OLD0001");
  other.bcd_device = 0x1601;
  other.port_chain = {4};
  other.address = 12;
  other.speed = platform::UsbSpeed::Super;
  const std::vector<Case> cases = {
      {"default board", emulated_board("ZUB0001"), "high"},
      {"behind a hub at full speed", deep, "full"},
      {"unsupported hardware at super speed", other, "super"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbEmulation emulation(sim::SimConfig{{c.board}, {}});
    platform::LibusbHost host;
    const std::vector<core::DeviceSummary> boards = core::list_boards(host);
    ASSERT_EQ(boards.size(), 1u);
    const core::DeviceSummary& summary = boards.front();
    EXPECT_EQ(summary.serial, *c.board.serial);
    EXPECT_EQ(summary.vid, 0x16C0);
    EXPECT_EQ(summary.pid, 0x05DC);
    EXPECT_EQ(summary.bcd_device, c.board.bcd_device);
    EXPECT_EQ(summary.manufacturer, "ZUB");
    EXPECT_EQ(summary.product, "Zubra");
    EXPECT_EQ(summary.bus_id, "1");
    EXPECT_EQ(summary.address, c.board.address);
    EXPECT_EQ(summary.port_chain, c.board.port_chain);
    EXPECT_EQ(summary.speed, c.speed);
  }
}

TEST(EmulatedDiscovery, OpeningClaimsTheInterfaceAndStringsComeFromTheBoard) {
  sim::SimBoardConfig board = emulated_board("ZUB0001");
  UsbEmulation emulation(sim::SimConfig{{board}, {}}, {}, keep_everything());
  platform::LibusbHost host;
  const std::vector<platform::UsbDeviceRecord> records = host.enumerate();
  const auto record = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.vid == 0x16C0; });
  ASSERT_NE(record, records.end());
  // Without the sysfs strings the backend asks the board for its string descriptors.
  platform::UsbDeviceRecord bare = *record;
  bare.manufacturer.reset();
  bare.product.reset();
  const auto strings = host.read_strings(bare);
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ(strings->first, "ZUB");
  EXPECT_EQ(strings->second, "Zubra");

  {
    const std::unique_ptr<platform::UsbDevice> device = host.open(*record);
    EXPECT_FALSE(device->disconnected());
    const std::vector<std::string> log = emulation.bus().log_lines();
    EXPECT_EQ(log_ops(log, "open").size(), 1u);
    EXPECT_EQ(log_ops(log, "claim", "if=0").size(), 1u);
  }
  EXPECT_EQ(log_ops(emulation.bus().log_lines(), "close").size(), 1u) << "released with the device";
}

// The kernel keeps every open of the node: a second one is refused the claim while the first
// holds it, and the first's read goes on as if nothing happened. Closing the first lets go of
// the claim.
TEST(EmulatedDiscovery, ASecondOpenIsRefusedTheClaimAndTheFirstReadGoesOn) {
  UsbEmulation emulation(sim::SimConfig{{emulated_board("ZUB0001", sim::LogicKind::Capture)}, {}});
  platform::LibusbHost host;
  {
    core::Board first = open_emulated(host, "ZUB0001");
    std::unique_ptr<platform::BulkQueue> queue = first.device().open_bulk(core::kBulkInEndpoint);
    queue->submit(0, 4096);

    EXPECT_CORE_ERROR(open_emulated(host, "ZUB0001"), base::ErrorKind::Busy,
                      "device is in use: cannot claim interface 0 (error 16)");
    // The probe stream fills the first open's read.
    core::write_batch(first, {{sim::kRegProbeCtrl, 0x0A}});
    const std::optional<platform::BulkCompletion> done = queue->next_completion(std::chrono::seconds(10));
    core::write_batch(first, {{sim::kRegProbeCtrl, 0x00}});
    ASSERT_TRUE(done.has_value()) << "the first open's read never completed";
    EXPECT_TRUE(done->result.ok());
    EXPECT_GT(done->result.length, 0u);
    EXPECT_FALSE(first.disconnected());
  }
  EXPECT_NO_THROW(open_emulated(host, "ZUB0001"));
}

}  // namespace
}  // namespace zub::test
