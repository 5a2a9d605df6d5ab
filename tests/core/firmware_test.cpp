// Firmware version texts, status verdicts with their JSON, the firmware gate, the upgrade
// command for outside serials, and reading a listed board's version.
#include "core/firmware.hpp"

#include <gtest/gtest.h>

#include "core/board_test_support.hpp"
#include "core/discovery.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using sim::FaultActionKind;
using sim::SimOp;
using test::SimBoardFixture;

// The expected texts show the layout. The top byte plus 2000 is the year. The next two bytes are
// each read as nibble times ten plus nibble. The low byte is a plain decimal number. E.g.
// 0x0A1A0000 gives 2010, then 1*10+10 = 20, then 00 and 000; 0xFF in a middle byte gives 15*10+15
// = 165.
TEST(FirmwareVersion, Text) {
  struct Case {
    uint32_t word;
    const char* text;
  };
  const Case cases[] = {
      {0x1A1124EA, "2026.11.24.234"}, {0, "2000.00.00.000"},         {0x19093001, "2025.09.30.001"},
      {0x0A1A0000, "2010.20.00.000"}, {0xFFFFFFFF, "2255.165.165.255"}, {0x1A1124E9, "2026.11.24.233"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_fw_version(c.word), c.text);
  }
}

// Only "unknown" leaves functional null, and only an older known version on supported hardware
// sets upgrade_required and an upgrade command. A newer version asks for a newer tool instead. The
// dump is compact with sorted keys, so the expected strings must match exactly.
TEST(FirmwareStatus, Decisions) {
  struct Case {
    const char* name;
    bool supported;
    std::optional<uint32_t> version;
    const char* json;
  };
  const Case cases[] = {
      {"unsupported hardware", false, 0x1A1124EA,
       R"({"bundled":"2026.11.24.234","functional":false,"message":"不支持的硬件版本","status":"unsupported",)"
       R"("upgrade_command":null,"upgrade_required":false,"version":"2010.01.01.001"})"},
      {"unknown version", true, std::nullopt,
       R"({"bundled":"2026.11.24.234","functional":null,"message":"无法读取固件版本","status":"unknown",)"
       R"("upgrade_command":null,"upgrade_required":false,"version":null})"},
      {"one build older", true, 0x1A1124E9,
       R"({"bundled":"2026.11.24.234","functional":false,"message":"需要升级固件","status":"upgrade_required",)"
       R"("upgrade_command":"zubra3-cli firmware upgrade --serial ZUB0001","upgrade_required":true,)"
       R"("version":"2026.11.24.233"})"},
      {"built-in", true, 0x1A1124EA,
       R"({"bundled":"2026.11.24.234","functional":true,"message":"正常","status":"ok",)"
       R"("upgrade_command":null,"upgrade_required":false,"version":"2026.11.24.234"})"},
      {"newer", true, 0x1A1124EB,
       R"({"bundled":"2026.11.24.234","functional":false,"message":"固件版本高于当前工具，请升级软件",)"
       R"("status":"newer_than_tool","upgrade_command":null,"upgrade_required":false,"version":"2026.11.24.235"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firmware_status_json(build_firmware_status(c.supported, c.version, "ZUB0001")).dump(), c.json);
  }
}

// Serials made only of letters, digits, '.', '_' and '-' stay bare. Anything else is single-quoted
// in POSIX style, with an embedded quote written as '\''. A serial starting with '-' is attached
// with "--serial=" so it cannot be read as an option, and the empty serial becomes ''.
TEST(FirmwareStatus, UpgradeCommandQuotesOutsideSerials) {
  struct Case {
    const char* serial;
    const char* command;
  };
  const Case cases[] = {
      {"ZUB0001", "zubra3-cli firmware upgrade --serial ZUB0001"},
      {"a.b_c-9", "zubra3-cli firmware upgrade --serial a.b_c-9"},
      {"", "zubra3-cli firmware upgrade --serial ''"},
      {"ZUB 01", "zubra3-cli firmware upgrade --serial 'ZUB 01'"},
      {"x;rm -rf ~", "zubra3-cli firmware upgrade --serial 'x;rm -rf ~'"},
      {"it's", "zubra3-cli firmware upgrade --serial 'it'\\''s'"},
      {"$(id)", "zubra3-cli firmware upgrade --serial '$(id)'"},
      {"-rf", "zubra3-cli firmware upgrade --serial=-rf"},
      {"--help me", "zubra3-cli firmware upgrade --serial='--help me'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(upgrade_command(c.serial), c.command);
    // 0x01000000 is older than the bundled version, so every status built here carries the same
    // command that upgrade_command returns.
    EXPECT_EQ(build_firmware_status(true, 0x01000000, c.serial).upgrade_command, std::optional<std::string>(c.command));
  }
}

// An unknown version passes the gate, so a failed read never blocks the operation. A newer board
// is a Version error telling the user to upgrade the tool. An older board is an Unsupported error
// naming the blocked operation and giving the quoted upgrade command.
TEST(FirmwareGate, RefusesKnownVersionsOtherThanTheBuiltIn) {
  EXPECT_NO_THROW(check_firmware_compat(std::nullopt, "ZUB0001", "capture"));
  EXPECT_NO_THROW(check_firmware_compat(0x1A1124EA, "ZUB0001", "capture"));
  EXPECT_CORE_ERROR(check_firmware_compat(0x1A1124EB, "ZUB0001", "capture"), base::ErrorKind::Version,
                    "board firmware 2026.11.24.235 is newer than the bundled 2026.11.24.234; upgrade zubra3-cli");
  EXPECT_CORE_ERROR(check_firmware_compat(0x1A1124E9, "ZUB0001", "capture"), base::ErrorKind::Unsupported,
                    "board firmware 2026.11.24.233 does not match the bundled 2026.11.24.234; capture is "
                    "unavailable; run `zubra3-cli firmware upgrade --serial ZUB0001`");
  EXPECT_CORE_ERROR(check_firmware_compat(0x1A1124E9, "a b", "speed probing"), base::ErrorKind::Unsupported,
                    "board firmware 2026.11.24.233 does not match the bundled 2026.11.24.234; speed probing is "
                    "unavailable; run `zubra3-cli firmware upgrade --serial 'a b'`");
}

// probe_firmware_version turns failures into nullopt instead of an error. A board held by another
// process gives no version, and unsupported hardware gives none without any host operation being
// logged.
TEST(ProbeFirmwareVersion, ReadsApp1OrGivesNothing) {
  auto config = test::sim_board("ZUB0001");
  config.app1_version = 0x19061501;
  {
    SimBoardFixture sim(config);
    const auto boards = list_boards(sim.host());
    EXPECT_EQ(probe_firmware_version(sim.host(), boards.at(0), sim.clock()), std::optional<uint32_t>(0x19061501));
  }
  {
    sim::FaultRule busy;
    busy.on = SimOp::Open;
    busy.action.kind = FaultActionKind::HostError;
    busy.action.host_kind = platform::HostErrorKind::Busy;
    busy.action.host_message = "held by another process";
    SimBoardFixture sim(config, {busy});
    const auto boards = list_boards(sim.host());
    EXPECT_EQ(probe_firmware_version(sim.host(), boards.at(0), sim.clock()), std::nullopt);
  }
  {
    // The summary is built directly from the enumerated record, and the log size is taken
    // afterwards, so only operations made by the probe itself would be counted.
    config.bcd_device = 0x1602;
    SimBoardFixture sim(config);
    auto summary = summarize_device(sim.host(), sim.host().enumerate().at(0));
    const size_t before = sim.host().log_lines_for_test().size();
    EXPECT_EQ(probe_firmware_version(sim.host(), summary, sim.clock()), std::nullopt);
    EXPECT_EQ(sim.host().log_lines_for_test().size(), before) << "unsupported hardware is not touched";
  }
}

}  // namespace
}  // namespace zub::core
