// The board service commands on the simulated board: refusals, the board the engine holds
// afterwards, and the replies of the probe, the firmware upgrade and the recovery.
#include "capture/board_service.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "capture/probe.hpp"
#include "core/board_test_support.hpp"
#include "core/discovery.hpp"
#include "core/vendor.hpp"
#include "sim/board_model.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using base::CoreError;
using base::ErrorKind;

constexpr uint32_t kBuiltIn = 0x1A1124EA;
constexpr uint32_t kOlder = 0x1A1124E9;

core::HardwareIdentity board_identity() {
  core::HardwareIdentity identity;
  identity.scratch_ok = true;
  identity.board_id = 0x55;
  identity.magic = 0xA5;
  return identity;
}

sim::SimBoardConfig board_at(const char* serial, uint16_t bcd = 0x1701, uint32_t app1 = kBuiltIn) {
  auto config = test::sim_board(serial);
  config.bcd_device = bcd;
  config.app1_version = app1;
  config.logic = sim::LogicKind::Capture;
  return config;
}

// The engine's members the commands work on, a simulated bus on the fake clock, and stand-ins
// for the engine's own selection steps.
class ServiceRig {
 public:
  explicit ServiceRig(std::vector<sim::SimBoardConfig> boards = {board_at("ZUB0001")}) : sim_(sim::SimConfig{boards, {}}) {}

  bool capturing = false;
  bool maintenance = false;
  std::optional<CoreError> image_failure;
  std::vector<std::string> resolved;
  size_t image_calls = 0;
  std::optional<double> probed_seconds;

  // Opens the board with `serial` as the engine's, the way board selection does.
  void open(const std::string& serial) {
    const auto found = core::find_board_by_serial(sim_.host(), serial);
    device = core::summarize_device(sim_.host(), found);
    board.reset();
    if (!core::is_supported_bcd(device->bcd_device)) return;
    board.emplace(core::open_board(sim_.host(), found, sim_.clock()));
    app1_version = core::read_app1_version(*board);
  }

  BoardServiceSite site() {
    BoardServiceSite s({board, device, identity, app1_version, last_counters, hardware_error, device_error},
                       sim_.host(), sim_.clock());
    s.capturing = capturing;
    s.maintenance = maintenance;
    s.resolve_serial = [this](std::optional<std::string_view> requested) {
      const std::string serial(requested.value_or("ZUB0001"));
      resolved.push_back(serial);
      core::find_board_by_serial(sim_.host(), serial);
      return serial;
    };
    s.ensure_device_open = [this](const std::string& serial) {
      if (!(device && device->serial == serial)) open(serial);
    };
    s.ensure_capture_image = [this](core::Board&) {
      ++image_calls;
      if (image_failure) throw *image_failure;
      return board_identity();
    };
    s.probe = [this](core::Board& b, double seconds) {
      probed_seconds = seconds;
      ProbeMeasurement m;
      m.seconds = 1.3;
      m.host_bytes = m.hardware_bytes = 52'000'000;
      m.link_speed = b.summary().speed;
      return judge_probe(m);
    };
    return s;
  }

  size_t log_count(std::string_view op, std::string_view part = "") const { return sim_.count(op, part); }
  sim::SimHost& host() { return sim_.host(); }
  void set_counters(const sim::CaptureCounters& counters) {
    sim_.host().change_board_for_test("ZUB0001", [&](sim::BoardModel& m) { m.capture_registers().counters() = counters; });
  }

 private:
  // First in, last out: the boards below are let go while the bus and its clock still exist.
  test::SimBoardFixture sim_;

 public:
  std::optional<core::Board> board;
  std::optional<core::DeviceSummary> device;
  std::optional<core::HardwareIdentity> identity;
  std::optional<core::FirmwareVersion> app1_version;
  std::optional<HardwareCounters> last_counters;
  std::optional<std::string> hardware_error;
  std::optional<std::string> device_error;
};

TEST(BoardService, RefusedWhileCapturing) {
  struct Case {
    const char* message;
    std::function<nlohmann::json(BoardServiceSite&)> run;
  };
  const Case cases[] = {
      {"stop capture before running a throughput probe",
       [](BoardServiceSite& s) { return probe_command(s, std::nullopt, 3.0); }},
      {"stop capture before upgrading board firmware",
       [](BoardServiceSite& s) { return firmware_upgrade_command(s, "ZUB0001"); }},
      {"stop capture before recovering the board",
       [](BoardServiceSite& s) { return recover_command(s, std::nullopt, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ServiceRig rig;
    rig.open("ZUB0001");
    rig.capturing = true;
    rig.hardware_error = "kept";
    const size_t lines = rig.host().log_lines_for_test().size();
    auto site = rig.site();
    EXPECT_CORE_ERROR(c.run(site), ErrorKind::Busy, c.message);
    EXPECT_TRUE(rig.board.has_value());
    EXPECT_TRUE(rig.device.has_value());
    EXPECT_EQ(rig.hardware_error, "kept");
    EXPECT_TRUE(rig.resolved.empty());
    EXPECT_EQ(rig.host().log_lines_for_test().size(), lines);
  }
}

TEST(ProbeCommand, ReplyCarriesTheReportAndTheSerial) {
  ServiceRig rig;
  rig.set_counters({10, 20, 0, 10, 0, 0, 0});
  auto site = rig.site();
  const nlohmann::json reply = probe_command(site, std::string("zub0001"), 0.2);
  EXPECT_EQ(rig.resolved, (std::vector<std::string>{"zub0001"}));
  // The duration goes to the probe as received: the probe limits it.
  EXPECT_EQ(rig.probed_seconds, 0.2);
  EXPECT_EQ(rig.image_calls, 1u);
  EXPECT_EQ(rig.identity, board_identity());
  ASSERT_TRUE(rig.last_counters.has_value());
  EXPECT_EQ(rig.last_counters->bytes, 20u);
  EXPECT_TRUE(rig.board.has_value()) << "the board stays open";

  nlohmann::json expected = probe_report_json(judge_probe({1.3, 52'000'000, 52'000'000, 0, 0, 0, 0, "high"}));
  expected["serial"] = "zub0001";
  EXPECT_EQ(reply, expected);
  EXPECT_EQ(reply["verdict"], "PASS");
}

TEST(ProbeCommand, Refusals) {
  struct Case {
    const char* name;
    std::vector<sim::SimBoardConfig> boards;
    std::function<void(BoardServiceSite&)> tune;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"0x1600 hardware", {board_at("ZUB0001", 0x1600)}, {}, ErrorKind::Unsupported,
       "device ZUB0001 reports bcdDevice 0x1600; only 0x17xx hardware is supported; speed probing is unavailable"},
      {"nothing recorded", {board_at("ZUB0001")}, [](BoardServiceSite& s) { s.ensure_device_open = [](auto&) {}; },
       ErrorKind::Usb, "device not open"},
      {"recorded but not open", {board_at("ZUB0001")},
       [](BoardServiceSite& s) {
         s.ensure_device_open = [&s](const std::string&) {
           core::DeviceSummary summary;
           summary.serial = "ZUB0001";
           summary.bcd_device = 0x1701;
           s.state.device = summary;
         };
       },
       ErrorKind::Usb, "device not open"},
      {"older firmware", {board_at("ZUB0001", 0x1701, kOlder)}, {}, ErrorKind::Unsupported,
       "board firmware 2026.11.24.233 does not match the bundled 2026.11.24.234; speed probing is unavailable; run "
       "`zubra3-cli firmware upgrade --serial ZUB0001`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig(c.boards);
    auto site = rig.site();
    if (c.tune) c.tune(site);
    EXPECT_CORE_ERROR(probe_command(site, std::nullopt, 3.0), c.kind, c.message);
    EXPECT_FALSE(rig.probed_seconds.has_value());
    EXPECT_EQ(rig.image_calls, 0u);
  }
}

TEST(FirmwareUpgradeCommand, NeedsASerialBeforeTheBoardListIsRead) {
  for (const char* serial : {"", "   ", " \t\r\n"}) {
    SCOPED_TRACE(serial);
    ServiceRig rig;
    rig.open("ZUB0001");
    const size_t enums = rig.log_count("enum");
    auto site = rig.site();
    EXPECT_CORE_ERROR(firmware_upgrade_command(site, serial), ErrorKind::Config,
                      "firmware upgrade requires a device serial number; pass --serial <sn>");
    EXPECT_EQ(rig.log_count("enum"), enums);
    EXPECT_TRUE(rig.board.has_value());
  }
}

TEST(FirmwareUpgradeCommand, RefusedDuringCacheMaintenance) {
  ServiceRig rig;
  rig.maintenance = true;
  auto site = rig.site();
  EXPECT_CORE_ERROR(firmware_upgrade_command(site, "ZUB0001"), ErrorKind::Busy, "cache maintenance is in progress");
  EXPECT_EQ(rig.log_count("enum"), 0u);
}

TEST(FirmwareUpgradeCommand, UnsupportedHardwareGetsNoRequest) {
  ServiceRig rig({board_at("ZUB0001"), board_at("OLD0002", 0x1600)});
  rig.open("ZUB0001");
  const size_t controls = rig.log_count("ctrl-out") + rig.log_count("ctrl-in");
  auto site = rig.site();
  EXPECT_CORE_ERROR(
      firmware_upgrade_command(site, " OLD0002 "), ErrorKind::Unsupported,
      "device OLD0002 reports bcdDevice 0x1600; only 0x17xx hardware is supported; no firmware request was sent");
  EXPECT_EQ(rig.log_count("ctrl-out") + rig.log_count("ctrl-in"), controls);
  EXPECT_TRUE(rig.board.has_value()) << "refused before the engine lets go of its board";
}

TEST(FirmwareUpgradeCommand, BoardOnTheBuiltInVersionIsKeptUnflashed) {
  ServiceRig rig;
  rig.open("ZUB0001");
  rig.last_counters = HardwareCounters{};
  rig.hardware_error = "old";
  rig.device_error = "kept";
  auto site = rig.site();
  const nlohmann::json reply = firmware_upgrade_command(site, "ZUB0001 ");
  EXPECT_EQ(reply["serial"], "ZUB0001");
  EXPECT_EQ(reply["flashed"], false);
  EXPECT_EQ(reply["message"], "设备已运行当前固件，无需升级");
  EXPECT_EQ(reply["before"], "2026.11.24.234");
  EXPECT_EQ(reply["after"], "2026.11.24.234");
  EXPECT_EQ(reply["report"]["flashed"], false);
  EXPECT_FALSE(reply.contains("image_error"));
  EXPECT_EQ(rig.log_count("bulk-out"), 0u);
  EXPECT_EQ(rig.log_count("ctrl-out", "req=0x77"), 0u);
  // The board is adopted afresh; what was read from the old one is gone.
  ASSERT_TRUE(rig.board.has_value());
  EXPECT_EQ(rig.device, rig.board->summary());
  EXPECT_EQ(rig.app1_version, kBuiltIn);
  EXPECT_TRUE(rig.identity.has_value());
  EXPECT_FALSE(rig.last_counters.has_value());
  EXPECT_FALSE(rig.hardware_error.has_value());
  EXPECT_EQ(rig.device_error, "kept");
  EXPECT_EQ(rig.image_calls, 0u);
}

TEST(FirmwareUpgradeCommand, FlashesWaitsForTheBoardAndPreparesTheImage) {
  struct Case {
    const char* name;
    std::optional<CoreError> image_failure;
    nlohmann::json image_error;
  };
  const Case cases[] = {
      {"image ready", std::nullopt, nullptr},
      {"image load failed", CoreError(ErrorKind::Protocol, "could not prepare the capture hardware image: x"),
       "protocol error: could not prepare the capture hardware image: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRig rig({board_at("ZUB0001", 0x1701, kOlder)});
    rig.open("ZUB0001");
    rig.image_failure = c.image_failure;
    auto site = rig.site();
    const nlohmann::json reply = firmware_upgrade_command(site, "ZUB0001");
    EXPECT_EQ(reply["serial"], "ZUB0001");
    EXPECT_EQ(reply["flashed"], true);
    EXPECT_EQ(reply["message"], "固件升级完成");
    EXPECT_EQ(reply["before"], "2026.11.24.233");
    EXPECT_EQ(reply["after"], "2026.11.24.234");
    EXPECT_EQ(reply["image_error"], c.image_error);
    EXPECT_EQ(reply["report"]["flashed"], true);
    EXPECT_EQ(rig.image_calls, 1u);
    // The returned board is the engine's, running the new firmware.
    ASSERT_TRUE(rig.board.has_value());
    EXPECT_EQ(rig.board->summary().address, 6);
    EXPECT_EQ(rig.device, rig.board->summary());
    EXPECT_EQ(rig.app1_version, kBuiltIn);
    EXPECT_EQ(rig.identity.has_value(), !c.image_failure.has_value());
  }
}

TEST(FirmwareUpgradeCommand, FailuresLeaveNoBoard) {
  struct Case {
    const char* name;
    std::function<void(sim::SimBoardConfig&)> tune;
    std::function<void(BoardServiceSite&)> site;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"board never returns", [](sim::SimBoardConfig& b) { b.reboot.return_mode = "never"; }, {}, ErrorKind::Timeout},
      {"image store fails", {},
       [](BoardServiceSite& s) {
         s.mcu_image = []() -> core::ImageBuffer { throw CoreError(ErrorKind::Asset, "MCU firmware: decryption failed"); };
       },
       ErrorKind::Asset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = board_at("ZUB0001", 0x1701, kOlder);
    if (c.tune) c.tune(config);
    ServiceRig rig({config});
    rig.open("ZUB0001");
    auto site = rig.site();
    if (c.site) c.site(site);
    try {
      firmware_upgrade_command(site, "ZUB0001");
      ADD_FAILURE() << "no error";
    } catch (const CoreError& error) {
      EXPECT_EQ(error.kind(), c.kind) << error.what();
    }
    EXPECT_FALSE(rig.board.has_value());
    EXPECT_FALSE(rig.device.has_value());
    EXPECT_FALSE(rig.app1_version.has_value());
  }
}

TEST(RecoverCommand, LevelOutsideTheRangeTouchesNothing) {
  for (uint8_t level : {0, 4, 255}) {
    SCOPED_TRACE(int{level});
    ServiceRig rig;
    rig.open("ZUB0001");
    const size_t lines = rig.host().log_lines_for_test().size();
    auto site = rig.site();
    EXPECT_CORE_ERROR(recover_command(site, std::nullopt, level), ErrorKind::Config,
                      "recovery level must be between 1 and 3");
    EXPECT_EQ(rig.host().log_lines_for_test().size(), lines);
    EXPECT_TRUE(rig.resolved.empty());
    EXPECT_TRUE(rig.board.has_value());
  }
}

TEST(RecoverCommand, SelectionErrorKeepsTheBoard) {
  ServiceRig rig;
  rig.open("ZUB0001");
  auto site = rig.site();
  try {
    recover_command(site, std::string("NOPE9"), 1);
    ADD_FAILURE() << "no error";
  } catch (const CoreError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::NotFound) << error.what();
  }
  EXPECT_TRUE(rig.board.has_value());
  EXPECT_TRUE(rig.app1_version.has_value());
}

TEST(RecoverCommand, RecoveredBoardBecomesTheEngines) {
  ServiceRig rig;
  rig.open("ZUB0001");
  rig.device_error = "old failure";
  rig.hardware_error = "old";
  rig.last_counters = HardwareCounters{};
  auto site = rig.site();
  const nlohmann::json reply = recover_command(site, std::nullopt, 1);
  EXPECT_EQ(reply, (nlohmann::json{{"serial", "ZUB0001"}, {"level", 1}, {"recovered", true}, {"message", "设备恢复完成"}}));
  ASSERT_TRUE(rig.board.has_value());
  EXPECT_EQ(rig.device, rig.board->summary());
  EXPECT_EQ(rig.app1_version, kBuiltIn);
  EXPECT_FALSE(rig.device_error.has_value());
  EXPECT_FALSE(rig.hardware_error.has_value());
  EXPECT_FALSE(rig.last_counters.has_value());
}

}  // namespace
}  // namespace zub::capture
