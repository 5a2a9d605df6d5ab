// The MCU firmware upgrade through the simulated board: header and size checks, the
// refusals, the download and verification, the reboot and the board's return.
#include "core/firmware_upgrade.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "core/image_load.hpp"
#include "core/image_store.hpp"
#include "core/vendor.hpp"
#include "sim/image_format.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using namespace std::chrono_literals;
using sim::FaultActionKind;
using sim::SimOp;
using test::action;
using test::fault;
using test::SimBoardFixture;

// One build below the bundled 2026.11.24.234, so boards at this version need the upgrade.
constexpr uint32_t kOlder = 0x1A1124E9;

sim::SimBoardConfig board_at(uint32_t app1) {
  auto config = test::sim_board("ZUB0001");
  config.app1_version = app1;
  return config;
}

// The built-in MCU firmware is 20000 bytes. After the control requests that prepare the transfer,
// it goes out as four 4096-byte bulk writes and a final 3616-byte one (4*4096 + 3616 = 20000).
TEST(ProgramApp2, UpgradesEndToEndThroughRebootAndReturn) {
  SimBoardFixture sim(board_at(kOlder));
  Board& board = sim.open();
  UpgradeReport report;
  {
    WipedImage image(take_builtin_image(AssetKind::McuFirmware));
    report = program_app2(board, image.bytes());
  }
  EXPECT_EQ(upgrade_report_json(report).dump(),
            R"({"app2_valid":true,"app2_version":"2026.11.24.234","bytes":20000,"current_version":"2026.11.24.233",)"
            R"("flashed":true,"image_version":"2026.11.24.234","reason":"APP2 programmed; reboot requested"})");

  const auto log = sim.log();
  // The APP1 version is queried exactly once, and the rest of the sequence happens only because
  // that version is older than the image.
  EXPECT_EQ(test::log_ops(log, "ctrl-in", "idx=0x0001").size(), 1u);
  EXPECT_EQ(sim.count("ctrl-out", "req=0x7C val=0x0000 idx=0x0000 data=08e20900 -> ok"), 1u);
  EXPECT_EQ(sim.count("ctrl-out", "req=0x79 val=0x0002"), 1u);
  EXPECT_EQ(sim.count("ctrl-out", "req=0x73 val=0x4E20 idx=0x0001 data= -> ok"), 1u);
  EXPECT_EQ(sim.count("bulk-out", "len=4096 -> ok"), 4u);
  EXPECT_EQ(sim.count("bulk-out", "len=3616 -> ok"), 1u);
  // The slot shows the image after the board's 100 ms: at once, after 50 and after 100 ms.
  EXPECT_EQ(sim.count("ctrl-in", "idx=0x0002 len=5"), 3u);
  // The reboot request follows the successful slot check, and the simulated board then drops off
  // the bus once.
  EXPECT_EQ(sim.count("ctrl-out", "req=0x77 val=0xB007 idx=0xB007 data= -> ok"), 1u);
  EXPECT_EQ(sim.count("gone"), 1u);

  // wait_for_reboot finds the board again by serial and requires it to run the expected version.
  // It returns as a new device at address 6 with the image version in APP1.
  Board back = wait_for_reboot(sim.host(), "ZUB0001", report.image_version, sim.clock());
  EXPECT_EQ(back.summary().address, 6) << "a new device on the bus";
  EXPECT_EQ(read_app1_version(back), 0x1A1124EAu);
  EXPECT_EQ(sim.count("back", "addr=6 app1=0x1A1124EA"), 1u);
  // The logic is gone after the reboot; the capture image loads on the returned board.
  WipedImage capture(take_builtin_image(AssetKind::CaptureImage));
  EXPECT_TRUE(is_capture_identity(load_capture_image(back, capture.bytes())));
}

// When APP1 already matches the image, the single APP1 query is the whole exchange and the report
// says nothing was flashed. A newer APP1 is refused as a Version error, also after that one query.
TEST(ProgramApp2, BoardAtOrAboveTheImageVersionGetsOnlyTheApp1Query) {
  const auto image = sim::make_mcu_image(0x1A1124EA, 20000);
  {
    SimBoardFixture sim(board_at(0x1A1124EA));
    const UpgradeReport report = program_app2(sim.open(), image);
    EXPECT_EQ(upgrade_report_json(report).dump(),
              R"({"app2_valid":false,"app2_version":"2000.00.00.000","bytes":20000,)"
              R"("current_version":"2026.11.24.234","flashed":false,"image_version":"2026.11.24.234",)"
              R"("reason":"device already runs this firmware version"})");
    EXPECT_EQ(sim.log().size(), 1u);
  }
  {
    SimBoardFixture sim(board_at(0x1A1124EB));
    EXPECT_CORE_ERROR(program_app2(sim.open(), image), base::ErrorKind::Version,
                      "device firmware 2026.11.24.235 is newer than the bundled image 2026.11.24.234; upgrade the "
                      "software instead");
    EXPECT_EQ(sim.log().size(), 1u);
  }
}

TEST(ProgramApp2, HeaderAndSizeChecksComeBeforeAnyRequest) {
  // Overwrites the four bytes at the offset with the value in little-endian order, on an otherwise
  // valid image of the given size.
  auto with_word = [](size_t at, uint32_t value, size_t size = 20000) {
    auto image = sim::make_mcu_image(0x1A1124EA, size);
    for (size_t i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return image;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
  };
  // Each case fails as an Asset error with an empty log: 15 bytes, a changed word at offset 4, a
  // zero word at offset 8, or more than 28672 bytes. The 40000-byte image also has a bad header
  // and reports the header, so the header check comes first.
  const Case cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0), "MCU image header is invalid"},
      {"tag bit 0", with_word(4, 0x20170925), "MCU image header is invalid"},
      {"tag bit 31", with_word(4, 0xA0170924), "MCU image header is invalid"},
      {"version 0", with_word(8, 0), "MCU image header is invalid"},
      {"bad header before size", with_word(4, 0, 40000), "MCU image header is invalid"},
      {"28673 bytes", sim::make_mcu_image(0x1A1124EA, 28673),
       "MCU image is 28673 bytes; the code window limit is 28672 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardFixture sim(board_at(kOlder));
    EXPECT_CORE_ERROR(program_app2(sim.open(), c.image), base::ErrorKind::Asset, c.message);
    EXPECT_TRUE(sim.log().empty());
  }
  // Exactly 28672 bytes is accepted and goes out as seven full 4096-byte writes (7*4096 = 28672).
  SimBoardFixture sim(board_at(kOlder));
  EXPECT_TRUE(program_app2(sim.open(), sim::make_mcu_image(0x1A1124EA, 28672)).flashed);
  EXPECT_EQ(sim.count("bulk-out"), 7u);
}

TEST(ProgramApp2, VerificationFailures) {
  const auto image = sim::make_mcu_image(0x1A1124EA, 20000);
  {
    // A slot that never verifies is polled 20 times with a 50 ms pause after each poll, the last
    // one included. The upgrade then fails as a Protocol error without any reboot request.
    auto config = board_at(kOlder);
    config.app2 = "never_valid";
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(program_app2(sim.open(), image), base::ErrorKind::Protocol,
                      "APP2 verification failed: version 2026.11.24.234, valid=false");
    EXPECT_EQ(sim.count("ctrl-in", "idx=0x0002"), 20u);
    EXPECT_EQ(sim.count("ctrl-out", "req=0x77"), 0u);
    EXPECT_EQ(sim.clock().sleeps().back(), 50ms) << "a pause after the twentieth query too";
  }
  {
    // With this rule, request 0x75 gets a 4-byte short reply, and the slot is then read as version
    // 2000.00.00.000 and invalid, which fails the check.
    auto rule = fault(SimOp::CtrlIn, 0x75, action(FaultActionKind::Short, 4));
    rule.index = 2;
    SimBoardFixture sim(board_at(kOlder), {rule});
    EXPECT_CORE_ERROR(program_app2(sim.open(), image), base::ErrorKind::Protocol,
                      "APP2 verification failed: version 2000.00.00.000, valid=false");
  }
  {
    // A refused reboot fails the upgrade although the slot verified.
    auto config = board_at(kOlder);
    config.reboot.ack = false;
    SimBoardFixture sim(config);
    EXPECT_CORE_ERROR(program_app2(sim.open(), image), base::ErrorKind::Usb, "device disconnected");
  }
}

// On the simulated clock the wait gives up after exactly 30 s and reports the last outcome. That
// is either the wrong version it saw, or the error text from looking the board up by serial.
TEST(WaitForReboot, ReportsTheLastOutcomeAfterThirtySeconds) {
  struct Case {
    const char* name;
    const char* return_mode;
    const char* message;
  };
  const Case cases[] = {
      {"old firmware", "old",
       "device ZUB0001 did not return after reboot (running 2026.11.24.233, expected 2026.11.24.234)"},
      {"never back", "never", "device ZUB0001 did not return after reboot (not found: no ZUB device with serial ZUB0001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = board_at(kOlder);
    config.reboot.return_mode = c.return_mode;
    SimBoardFixture sim(config);
    // The upgrade itself must succeed, so that only the board's return after the reboot is under
    // test.
    ASSERT_TRUE(program_app2(sim.open(), sim::make_mcu_image(0x1A1124EA, 20000)).flashed);
    const auto start = sim.clock().elapsed();
    EXPECT_CORE_ERROR(wait_for_reboot(sim.host(), "ZUB0001", 0x1A1124EA, sim.clock()), base::ErrorKind::Timeout,
                      c.message);
    EXPECT_EQ(sim.clock().elapsed() - start, 30s);
  }
}

}  // namespace
}  // namespace zub::core
