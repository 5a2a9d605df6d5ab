// Tests of the board table, the board check of `info` and its trees.
#include "cli/render_devices.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::cli {
namespace {

using test::lines;
using test::rendered;
using test::reply;

// The single line that print_device_list writes when there is no array of boards to show. The
// edge-case rows below expect it for an empty array, a missing or non-array devices member, and a
// reply that is not an object, even when open is set.
const std::string kNoDevices = "no capture devices found (VID:PID 16C0:05DC, manufacturer ZUB, product Zubra)";
// Sets the row layout: the serial is padded to 20 characters, the device to 8, the firmware to 16
// and the status to 12, each followed by one space, and the message is not padded. A longer value
// pushes the rest of its row right. For example, the 16-character status upgrade_required is
// followed by a single space.
const std::string kDevicesHeader = "SERIAL               DEVICE   FIRMWARE         STATUS       MESSAGE";

// Parses the JSON through reply and captures what print_device_list writes, so each test compares
// the whole output with a string built by lines.
std::string list_text(const char* json) {
  const auto value = reply(json);
  return rendered([&](std::ostream& out) { print_device_list(out, value); });
}

// Does the same for print_info, so the info tests also compare complete output.
std::string info_text(const char* json) {
  const auto value = reply(json);
  return rendered([&](std::ostream& out) { print_info(out, value); });
}

// Board A's status overruns its 12-wide column, so only one space separates it from the message.
// Board B is open, which gives the "service holds" line. Only A has a string upgrade_command, so
// B's null command adds no "upgrade with" line. Blank lines separate the table, the holds line and
// the commands.
TEST(PrintDeviceList, TableServiceHoldsAndUpgradeCommands) {
  const char* json = R"({"ok": true, "count": 2, "open": "B", "summary": "2 boards", "devices": [
      {"serial": "A", "bcd_device": "0x1701", "firmware": {"version": "2026.01.01.001", "status": "upgrade_required",
       "message": "需要升级固件", "upgrade_command": "zubra3-cli firmware upgrade --serial A"}},
      {"serial": "B", "bcd_device": "0x1701", "firmware": {"version": "2026.11.24.234", "status": "ok",
       "message": "正常", "upgrade_command": null}}]})";
  EXPECT_EQ(list_text(json), lines({
                                 kDevicesHeader,
                                 "A                    0x1701   2026.01.01.001   upgrade_required 需要升级固件",
                                 "B                    0x1701   2026.11.24.234   ok           正常",
                                 "",
                                 "service holds: B",
                                 "",
                                 "upgrade with: zubra3-cli firmware upgrade --serial A",
                             }));
}

// Each missing or unreadable board member prints as an em dash. A board that is not an object
// still gets a full row of dashes rather than being skipped.
TEST(PrintDeviceList, EdgeCases) {
  struct Row {
    const char* name;
    const char* json;
    std::string expected;
  };
  // The serial rows show that widths are counted in characters, not bytes. A 20-character serial
  // fills its column exactly and a 22-character one shifts the row right by 2. The six-character
  // Japanese serial gets 15 spaces of padding (6 + 15 = 21). A non-string open adds no holds line.
  // A non-string upgrade_command is dropped while the string commands keep their row order.
  const Row rows[] = {
      {"empty devices even with open", R"({"devices": [], "open": "A"})", lines({kNoDevices})},
      {"no devices member", R"({"open": "A"})", lines({kNoDevices})},
      {"devices not an array", R"({"devices": {"serial": "A"}})", lines({kNoDevices})},
      {"reply not an object", "[]", lines({kNoDevices})},
      {"board without firmware", R"({"devices": [{"serial": "A", "bcd_device": "0x1701"}]})",
       lines({kDevicesHeader, "A                    0x1701   —                —            —"})},
      {"board that is not an object", R"({"devices": [5]})",
       lines({kDevicesHeader, "—                    —        —                —            —"})},
      {"serial of 20 characters and more", R"({"devices": [{"serial": "ABCDEFGHIJKLMNOPQRST", "bcd_device": "0x1701"},
                                                           {"serial": "ABCDEFGHIJKLMNOPQRSTUV", "bcd_device": "0x1701"}]})",
       lines({kDevicesHeader, "ABCDEFGHIJKLMNOPQRST 0x1701   —                —            —",
              "ABCDEFGHIJKLMNOPQRSTUV 0x1701   —                —            —"})},
      {"wide serial padded by characters", R"({"devices": [{"serial": "日本語ボード", "bcd_device": "0x1701",
                                                            "firmware": {"status": "ok"}}]})",
       lines({kDevicesHeader, "日本語ボード" + std::string(15, ' ') + "0x1701   —                ok           —"})},
      {"open of another type is not shown", R"({"devices": [{"serial": "A"}], "open": 3})",
       lines({kDevicesHeader, "A                    —        —                —            —"})},
      {"two upgrade commands in row order", R"({"devices": [
           {"serial": "A", "firmware": {"upgrade_command": "cmd A"}},
           {"serial": "B", "firmware": {"upgrade_command": 1}},
           {"serial": "C", "firmware": {"upgrade_command": "cmd C"}}]})",
       lines({kDevicesHeader, "A                    —        —                —            —",
              "B                    —        —                —            —",
              "C                    —        —                —            —", "", "upgrade with: cmd A",
              "upgrade with: cmd C"})},
  };
  // SCOPED_TRACE names the failing row, because every row shares the same EXPECT_EQ.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(list_text(row.json), row.expected);
  }
}

// The ESC and BEL characters are removed from the serial, the open member and the upgrade command,
// while the printable "]0;x" stays. Padding is counted after stripping: the 5-character "A]0;x"
// gets 16 spaces to reach 21.
TEST(PrintDeviceList, BoardStringsLoseControlCharacters) {
  const char* json = R"({"open": "A\u001b]0;x\u0007", "devices": [
      {"serial": "A\u001b]0;x\u0007", "bcd_device": "0x1701",
       "firmware": {"upgrade_command": "zubra3-cli firmware upgrade --serial 'A\u001b]0;x\u0007'"}}]})";
  EXPECT_EQ(list_text(json), lines({
                                 kDevicesHeader,
                                 "A]0;x                0x1701   —                —            —",
                                 "",
                                 "service holds: A]0;x",
                                 "",
                                 "upgrade with: zubra3-cli firmware upgrade --serial 'A]0;x'",
                             }));
}

// With no wanted serial, the device member comes back unchanged. A wanted serial must match
// exactly, so "a" does not select "A". A mismatch raises NotFound, and the message names both the
// open board and the wanted serial.
TEST(SelectDevice, ChecksTheWantedSerial) {
  const auto with_board = reply(R"({"device": {"serial": "A", "bcd_device": "0x1701"}})");
  EXPECT_EQ(select_device(with_board, std::nullopt), with_board["device"]);
  EXPECT_EQ(select_device(with_board, std::string("A")), with_board["device"]);
  EXPECT_CORE_ERROR(select_device(with_board, std::string("a")), base::ErrorKind::NotFound,
                    "service has device A open, not a; run `zubra3-cli list`");

  // A null device, a missing device member and a reply that is not an object all raise NotFound.
  // The message depends only on whether a serial was wanted.
  for (const char* json : {R"({"device": null})", "{}", "[]"}) {
    SCOPED_TRACE(json);
    const auto none = reply(json);
    EXPECT_CORE_ERROR(select_device(none, std::string("X")), base::ErrorKind::NotFound, "device X is not connected");
    EXPECT_CORE_ERROR(select_device(none, std::nullopt), base::ErrorKind::NotFound, "no capture device is connected");
  }

  // A board of another type is returned as it is without a wanted serial; with one, its serial is empty.
  const auto odd = reply(R"({"device": "ZUB0001"})");
  EXPECT_EQ(select_device(odd, std::nullopt), nlohmann::json("ZUB0001"));
  // The string device has no serial, so the message reads an empty serial and shows two spaces
  // between "device" and "open".
  EXPECT_CORE_ERROR(select_device(odd, std::string("ZUB0001")), base::ErrorKind::NotFound,
                    "service has device  open, not ZUB0001; run `zubra3-cli list`");
  const auto no_serial = reply(R"({"device": {"serial": 5}})");
  // A non-string serial reads as empty, so an empty wanted serial matches it and the device is
  // returned.
  EXPECT_EQ(select_device(no_serial, std::string("")), no_serial["device"]);

  // The board's serial in the message loses its control characters; the wanted one is the user's own.
  const auto escaping = reply(R"({"device": {"serial": "A\u001b[2J"}})");
  // Only ESC is dropped from the board's serial; the printable "[2J" stays in the message.
  EXPECT_CORE_ERROR(select_device(escaping, std::string("B")), base::ErrorKind::NotFound,
                    "service has device A[2J open, not B; run `zubra3-cli list`");
}

// In the device tree, keys appear in alphabetical order whatever their order in the reply. Nesting
// adds two spaces of indent per level, array elements are shown as [index] value, and null is
// shown as an em dash. After the tree, identity and firmware are repeated as their own sections,
// and the firmware_error string becomes a closing "firmware error" line.
TEST(PrintInfo, DeviceIdentityAndFirmwareTrees) {
  const char* json = R"({"serial": "A", "bcd_device": "0x1701", "supported": true,
      "summary": {"speed": "high", "port_chain": [1, 4]},
      "identity": {"firmware": "capture", "capture_version": 3},
      "firmware": {"version": "2026.11.24.234", "status": "ok", "functional": true, "upgrade_command": null},
      "firmware_error": "read failed"})";
  EXPECT_EQ(info_text(json), lines({
                                 "device",
                                 "  bcd_device: 0x1701",
                                 "  firmware:",
                                 "    functional: true",
                                 "    status: ok",
                                 "    upgrade_command: —",
                                 "    version: 2026.11.24.234",
                                 "  firmware_error: read failed",
                                 "  identity:",
                                 "    capture_version: 3",
                                 "    firmware: capture",
                                 "  serial: A",
                                 "  summary:",
                                 "    port_chain:",
                                 "      [0] 1",
                                 "      [1] 4",
                                 "    speed: high",
                                 "  supported: true",
                                 "",
                                 "identity",
                                 "  capture_version: 3",
                                 "  firmware: capture",
                                 "",
                                 "firmware",
                                 "  functional: true",
                                 "  status: ok",
                                 "  upgrade_command: —",
                                 "  version: 2026.11.24.234",
                                 "",
                                 "firmware error: read failed",
                             }));
}

// A null identity still gets its own section, holding an em dash. A non-object firmware is shown
// as its value in both places. A non-string firmware_error adds no closing line. A device that is
// not an object is one indented line. An empty object prints only the heading, because absent
// identity and firmware members add no sections.
TEST(PrintInfo, EdgeCases) {
  struct Row {
    const char* name;
    const char* json;
    std::string expected;
  };
  const Row rows[] = {
      {"identity null", R"({"serial": "A", "identity": null})",
       lines({"device", "  identity: —", "  serial: A", "", "identity", "  —"})},
      {"firmware of another type, firmware error not a string", R"({"firmware": 3, "firmware_error": null})",
       lines({"device", "  firmware: 3", "  firmware_error: —", "", "firmware", "  3"})},
      {"device that is not an object", R"("ZUB0001")", lines({"device", "  ZUB0001"})},
      {"empty object", "{}", lines({"device"})},
      {"board strings at any depth lose control characters",
       R"({"serial": "A\u001b[0m", "summary": {"manufacturer": "Z\u0007UB", "product": "Zu\u009bbra",
           "bus_id": "1-2"}, "firmware": {"upgrade_command": "cmd 'A\u001b[0m'"}})",
       lines({"device", "  firmware:", "    upgrade_command: cmd 'A[0m'", "  serial: A[0m", "  summary:",
              "    bus_id: 1-2", "    manufacturer: ZUB", "    product: Zubra", "", "firmware",
              "  upgrade_command: cmd 'A[0m'"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(info_text(row.json), row.expected);
  }
}

}  // namespace
}  // namespace zub::cli
