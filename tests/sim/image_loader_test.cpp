// The simulated board's downloads, configuration, APP2 slot and reboot, seen without host
// code in between: the model on its own and the bus taking a rebooted board off and back.
#include "sim/image_loader.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "sim/board_model.hpp"
#include "sim/image_format.hpp"
#include "sim/sim_host.hpp"

namespace zub::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Only the serial is set; every other board setting keeps its default.
SimBoardConfig board_config() {
  SimBoardConfig config;
  config.serial = "ZUB0001";
  return config;
}

// Returns the first byte of the two-byte APP_QUERY reply at index 0. The reply is dereferenced, so
// a stall would end the test.
uint8_t app_state(BoardModel& model) { return model.control_in(kReqAppQuery, 0, 0, 2)->at(0); }

// Enters mode 2, announces the size, then sends the image in 4096-byte bulk writes. A 70000-byte
// image goes as 17 full chunks (69632 bytes) and a last chunk of 368. A failed ASSERT here returns
// only from this helper.
void download(BoardModel& model, const Bytes& image, uint16_t value, uint16_t index) {
  ASSERT_TRUE(model.control_out(kReqSetMode, 2, 0, {}));
  ASSERT_TRUE(model.control_out(kReqSetDownloadSize, value, index, {}));
  for (size_t at = 0; at < image.size(); at += 4096) {
    ASSERT_TRUE(model.bulk_out(std::span<const uint8_t>(image).subspan(at, std::min<size_t>(4096, image.size() - at))));
  }
}

// The download ends at time 1000. The state is still 0x00 at 1099 and becomes 0x03 at 1100. The
// logic stays None until FINISH_CONFIG and then mode 1 bring up Capture with its control byte at
// 0.
TEST(SimImageLoad, ValidLogicImageConfiguresAfterTheDelayAndStartsOnRun) {
  BoardModel model(board_config());
  model.advance_to(1000);
  const Bytes image = make_logic_image(capture_image_header(), 70000);
  download(model, image, 0x1170, 0x0100);
  EXPECT_EQ(app_state(model), 0x00);
  EXPECT_FALSE(model.control_out(kReqFinishConfig, 0, 0, {})) << "not configured yet";
  model.advance_to(1099);
  EXPECT_EQ(app_state(model), 0x00);
  model.advance_to(1100);
  EXPECT_EQ(app_state(model), 0x03);
  EXPECT_EQ(model.logic(), LogicKind::None);
  ASSERT_TRUE(model.control_out(kReqFinishConfig, 0, 0, {}));
  ASSERT_TRUE(model.control_out(kReqSetMode, 1, 0, {}));
  EXPECT_EQ(model.logic(), LogicKind::Capture);
  EXPECT_EQ(model.indirect_byte(kIndCaptureCtrl), 0x00);
}

TEST(SimImageLoad, ImagesThatNeverConfigure) {
  struct Case {
    const char* name;
    Bytes image;
    uint16_t value;
    const char* config;
  };
  // Flips one bit at offset 9000, well inside the 10000 bytes the size covers.
  Bytes bad_crc = make_logic_image(capture_image_header(), 10000);
  bad_crc[9000] ^= 1;
  Bytes bad_magic = make_logic_image(capture_image_header(), 10000);
  bad_magic[0] = 'X';
  const Case cases[] = {
      {"bad CRC", bad_crc, 10000, "ok"},
      {"bad magic", bad_magic, 10000, "ok"},
      {"short of the announced size", make_logic_image(capture_image_header(), 10000), 10001, "ok"},
      {"configuration set to never complete", make_logic_image(capture_image_header(), 10000), 10000, "never"},
  };
  // Each case builds its own model, so one case's download cannot leak into the next. Even at time
  // 100000 the state stays 0x00 and FINISH_CONFIG stalls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = board_config();
    config.config = c.config;
    BoardModel model(config);
    download(model, c.image, c.value, 0);
    model.advance_to(100000);
    EXPECT_EQ(app_state(model), 0x00);
    EXPECT_FALSE(model.control_out(kReqFinishConfig, 0, 0, {}));
  }
}

// Mode 1 is accepted without FINISH_CONFIG, yet no logic is loaded.
TEST(SimImageLoad, RunWithoutFinishKeepsTheBoardUnconfigured) {
  BoardModel model(board_config());
  download(model, make_logic_image(capture_image_header(), 10000), 10000, 0);
  model.advance_to(200);
  ASSERT_TRUE(model.control_out(kReqSetMode, 1, 0, {}));
  EXPECT_EQ(model.logic(), LogicKind::None);
}

// Before the download, APP1 holds 0x19000001 and APP2 holds a valid 0x19000000. The MCU image is
// announced with its own size and index 1.
TEST(SimFirmwareSlots, App2ShowsTheImageAfterItsVerifyDelay) {
  struct Case {
    const char* name;
    Bytes image;
    const char* app2;
    uint32_t version;
    bool valid;
  };
  Bytes bad_crc = make_mcu_image(0x1A1124EA, 20000);
  bad_crc[100] ^= 1;
  const Case cases[] = {
      {"valid", make_mcu_image(0x1A1124EA, 20000), "ok", 0x1A1124EA, true},
      {"bad CRC", bad_crc, "ok", 0x1A1124EA, false},
      {"never valid", make_mcu_image(0x1A1124EA, 20000), "never_valid", 0x1A1124EA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = board_config();
    config.app2 = c.app2;
    config.app1_version = 0x19000001;
    config.app2_version = 0x19000000;
    config.app2_valid = true;
    BoardModel model(config);
    download(model, c.image, static_cast<uint16_t>(c.image.size()), 1);
    EXPECT_EQ(model.control_in(kReqAppQuery, 0, 2, 5), (Bytes{0, 0, 0, 0, 0})) << "erased while written";
    model.advance_to(100);
    // The version goes out low byte first, then the valid flag: 0x1A1124EA with a valid image
    // gives {0xEA, 0x24, 0x11, 0x1A, 1}.
    const Bytes expected = {static_cast<uint8_t>(c.version), static_cast<uint8_t>(c.version >> 8),
                            static_cast<uint8_t>(c.version >> 16), static_cast<uint8_t>(c.version >> 24),
                            static_cast<uint8_t>(c.valid ? 1 : 0)};
    EXPECT_EQ(model.control_in(kReqAppQuery, 0, 2, 5), expected);
    // A restart runs APP2 only when it is valid.
    ASSERT_TRUE(model.control_out(kReqRebootMcu, kRebootGuard, kRebootGuard, {}));
    // The reboot request is handed out once, and the second take finds none.
    EXPECT_TRUE(model.take_reboot_request());
    EXPECT_FALSE(model.take_reboot_request());
    model.restart(false);
    // With an invalid APP2, the restart keeps APP1's 0x19000001.
    EXPECT_EQ(model.app1_version(), c.valid ? c.version : 0x19000001u);
  }
}

TEST(SimReboot, BoardLeavesTheBusAndReturnsWithTheNextAddress) {
  std::chrono::steady_clock::time_point now{};
  SimOptions options;
  options.keep_log = true;
  // `now` and `sleep` both use the test's own `now`, so time moves only where the test advances
  // it.
  options.now = [&now] { return now; };
  options.sleep = [&now](std::chrono::milliseconds d) { now += d; };
  auto config = board_config();
  config.address = 127;
  config.app2_version = 0x1A1124EB;
  config.app2_valid = true;
  SimHost host(SimConfig{{config}, {}}, options);

  auto device = host.open(host.enumerate().at(0));
  ASSERT_TRUE(device->control_out(kReqRebootMcu, kRebootGuard, kRebootGuard, {}, 500ms).ok());
  EXPECT_TRUE(host.enumerate().empty());
  uint8_t reply[4];
  EXPECT_EQ(device->control_in(kReqAppQuery, 0, 1, reply, 500ms).error->failure,
            platform::TransferFailure::Disconnected);

  // The board is absent at 1499 ms and back at 1500 ms. Its address was 127, so the next one wraps
  // to 1.
  now += 1499ms;
  EXPECT_TRUE(host.enumerate().empty());
  now += 1ms;
  const auto records = host.enumerate();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, 1) << "addresses wrap within 1..127";
  EXPECT_EQ(records[0].serial, std::optional<std::string>("ZUB0001"));
  EXPECT_EQ(device->control_in(kReqAppQuery, 0, 1, reply, 500ms).error->failure,
            platform::TransferFailure::Disconnected)
      << "the old handle stays dead";
  auto back = host.open(records[0]);
  ASSERT_TRUE(back->control_in(kReqAppQuery, 0, 1, reply, 500ms).ok());
  // The four reply bytes, low byte first, equal the configured APP2 version 0x1A1124EB.
  EXPECT_EQ(reply[0] | reply[1] << 8 | reply[2] << 16 | reply[3] << 24, 0x1A1124EB);
  EXPECT_FALSE(back->control_out(kReqRebootMcu, kRebootGuard, 0xB008, {}, 500ms).ok()) << "wrong guard stalls";
}

}  // namespace
}  // namespace zub::sim
