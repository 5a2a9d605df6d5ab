// Tests of the status renderer: full replies, absent and odd-typed members, board strings.
#include "cli/render_status.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"

namespace zub::cli {
namespace {

using test::lines;
using test::rendered;
using test::reply;

// The counts line that follows every capture line. Missing or wrongly typed stats show 0, and
// bytes_in is shown as a size.
const std::string kZeroCounts = "  records 0 · transactions 0 · packets 0 · 0 B in · drops 0 · junk 0 B";

// Parses the JSON and captures what print_status writes.
std::string status_text(const char* json) {
  const auto value = reply(json);
  return rendered([&](std::ostream& out) { print_status(out, value); });
}

// The link comes from summary.speed, the descriptor from vid, pid and bcd_device, and the image
// from identity.firmware. The firmware status shows the message with the status code in
// parentheses. For a stopped capture, the last line shows last.serial, last.stats.records and the
// reason, while capture.serial and speed are not shown. The devices array is not rendered. A usage
// of 12.5 prints as 13%, and maintenance true adds the final line.
TEST(PrintStatus, FullReplyOfAStoppedCapture) {
  const char* json = R"({
    "ok": true,
    "device": {
      "serial": "ZUB0001", "bcd_device": "0x1701", "supported": true,
      "summary": {"serial": "ZUB0001", "speed": "high", "vid": "0x16C0", "pid": "0x05DC", "bcd_device": "0x1701"},
      "identity": {"firmware": "capture", "capture_version": 3},
      "firmware": {"version": "2026.01.01.001", "bundled": "2026.11.24.234", "status": "upgrade_required",
                   "message": "需要升级固件", "functional": false,
                   "upgrade_command": "zubra3-cli firmware upgrade --serial ZUB0001"},
      "firmware_error": "firmware read failed"
    },
    "devices": [{"serial": "ZUB0001", "speed": "high"}],
    "capture": {"running": false, "serial": "ZUB0001", "speed": "hs", "elapsed_s": 0.0,
                "stats": {"records": 1200, "transactions": 1000, "packets": 3000, "bytes_in": 1536,
                          "data_bytes": 800, "dropped_packets": 2, "junk_bytes": 12},
                "last": {"serial": "ZUB0001", "reason": "stopped", "started_ms": 1, "ended_ms": 2,
                         "stats": {"records": 42}},
                "error": "capture reader ended unexpectedly"},
    "cache": {"bytes": 1048576, "quota_bytes": 53687091200, "segments": 1, "usage_pct": 12.5,
              "segment_bytes": 67108864, "dropped_bytes": 0, "drop_policy": "oldest", "enabled": true,
              "directory": "/tmp/c"},
    "ring": {"count": 1200, "bytes": 65536, "first_seq": 5, "next_seq": 1205, "capacity_bytes": 4194304,
             "evicted": 0},
    "maintenance": true
  })";
  EXPECT_EQ(status_text(json), lines({
                                   "device: ZUB0001",
                                   "  link: high",
                                   "  descriptor: 0x16C0 0x05DC (bcdDevice 0x1701)",
                                   "  image: capture",
                                   "  firmware: 2026.01.01.001 (bundled 2026.11.24.234)",
                                   "  firmware status: 需要升级固件 (upgrade_required)",
                                   "  upgrade with: zubra3-cli firmware upgrade --serial ZUB0001",
                                   "  firmware error: firmware read failed",
                                   "capture: stopped",
                                   "  last: ZUB0001 · 42 records · stopped",
                                   "  records 1200 · transactions 1000 · packets 3000 · 1.5 KiB in · drops 2 · junk 12 B",
                                   "  error: capture reader ended unexpectedly",
                                   "cache: 1.0 MiB / 50.0 GiB (1 segments, 13% used)",
                                   "ring: 1200 records · 64.0 KiB · seq 5..1204",
                                   "maintenance: cache export/clear in progress",
                               }));
}

// A running capture shows its serial, speed and elapsed time with one decimal, so 12.345 prints as
// 12.3s. The last member is skipped even when present. A null error adds no line, maintenance
// false adds nothing, and a null device reads "not connected".
TEST(PrintStatus, RunningCaptureNeverShowsTheLastOne) {
  const char* json = R"({"device": null,
    "capture": {"running": true, "serial": "S", "speed": "hs", "elapsed_s": 12.345,
                "stats": {"records": 3, "transactions": 2, "packets": 6, "bytes_in": 100, "dropped_packets": 0,
                          "junk_bytes": 0},
                "last": {"serial": "OLD", "reason": "stopped", "stats": {"records": 9}}, "error": null},
    "maintenance": false})";
  EXPECT_EQ(status_text(json), lines({
                                   "device: not connected",
                                   "capture: running on S at hs (12.3s)",
                                   "  records 3 · transactions 2 · packets 6 · 100 B in · drops 0 · junk 0 B",
                               }));
}

// Members that are absent omit their lines, while present but null summary, identity or firmware
// members print lines of em dashes. A device_error string shows only under a null or missing
// device. A non-boolean running counts as stopped. A non-object, non-null last prints defaults,
// but a null last prints nothing. The ring end is next_seq minus one, read as 0 when next_seq is
// missing, giving 1..0 and 4..0.
TEST(PrintStatus, AbsentAndOddTypedMembers) {
  struct Row {
    const char* name;
    const char* json;
    std::string expected;
  };
  const Row rows[] = {
      {"empty object", "{}", lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"not an object", "[1, 2]", lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"null", "null", lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"device error under a null device",
       R"({"device": null, "device_error": "no ZUB device with serial X"})",
       lines({"device: not connected", "  no ZUB device with serial X", "capture: stopped", kZeroCounts})},
      {"device error that is not a string", R"({"device_error": 5})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"device as a string", R"({"device": "ZUB0001", "device_error": "e"})",
       lines({"device: —", "capture: stopped", kZeroCounts})},
      {"summary null, identity null, firmware null",
       R"({"device": {"serial": 7, "bcd_device": "0x1701", "summary": null, "identity": null, "firmware": null}})",
       lines({"device: —", "  link: —", "  descriptor: — — (bcdDevice 0x1701)", "  image: —",
              "  firmware: — (bundled —)", "  firmware status: — (—)", "capture: stopped", kZeroCounts})},
      {"device without summary, identity or firmware keys", R"({"device": {"serial": "A"}})",
       lines({"device: A", "capture: stopped", kZeroCounts})},
      {"upgrade command and firmware error of other types",
       R"({"device": {"serial": "A", "firmware": {"upgrade_command": null, "status": "ok"},
                      "firmware_error": null}})",
       lines({"device: A", "  firmware: — (bundled —)", "  firmware status: — (ok)", "capture: stopped",
              kZeroCounts})},
      {"running as a string is not running", R"({"capture": {"running": "true", "serial": "S"}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"running flag on an empty capture", R"({"capture": {}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"last that is not an object", R"({"capture": {"running": false, "last": 3}})",
       lines({"device: not connected", "capture: stopped", "  last: — · 0 records · —", kZeroCounts})},
      {"last null", R"({"capture": {"running": false, "last": null}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"running without details", R"({"capture": {"running": true}})",
       lines({"device: not connected", "capture: running on — at — (0.0s)", kZeroCounts})},
      {"counts of wrong types read 0",
       R"({"capture": {"stats": {"records": -1, "transactions": 1.5, "packets": "3", "bytes_in": true,
                                 "dropped_packets": null, "junk_bytes": []}}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"capture error as a number", R"({"capture": {"error": 5}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
      {"cache not an object, ring null", R"({"cache": "x", "ring": null})",
       lines({"device: not connected", "capture: stopped", kZeroCounts, "cache: 0 B / 0 B (0 segments, 0% used)"})},
      {"usage null and an empty ring after a reset",
       R"({"cache": {"bytes": 0, "quota_bytes": 0, "segments": 0, "usage_pct": null},
           "ring": {"count": 0, "bytes": 0, "first_seq": 1, "next_seq": 1}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts, "cache: 0 B / 0 B (0 segments, 0% used)",
              "ring: 0 records · 0 B · seq 1..0"})},
      {"ring without next_seq", R"({"ring": {"count": 2, "first_seq": 4}})",
       lines({"device: not connected", "capture: stopped", kZeroCounts, "ring: 2 records · 0 B · seq 4..0"})},
      {"maintenance as a string is not true", R"({"maintenance": "yes"})",
       lines({"device: not connected", "capture: stopped", kZeroCounts})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_text(row.json), row.expected);
  }
}

// The cache's last error shows under the cache line while it is set; nothing else changes.
TEST(PrintStatus, CacheLastErrorFollowsTheCacheLine) {
  // 12792627 bytes is 12.2 MiB, 1073741824 is 1.0 GiB, and a usage of 1.19 rounds to 1%.
  const std::string cache = "cache: 12.2 MiB / 1.0 GiB (5 segments, 1% used)";
  const std::string ring = "ring: 0 records · 0 B · seq 0..0";
  const std::string counts = "  records 0 · transactions 0 · packets 0 · 0 B in · drops 0 · junk 0 B";
  struct Row {
    const char* name;
    const char* last_error;  // JSON
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"a text", R"("cache folder /d/cache is gone")",
       {"device: not connected", "capture: stopped", counts, cache, "cache: last error: cache folder /d/cache is gone",
        ring}},
      {"null", "null", {"device: not connected", "capture: stopped", counts, cache, ring}},
      {"not a text", "7", {"device: not connected", "capture: stopped", counts, cache, ring}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Splices the row's raw JSON in as last_error. The empty ring object still prints a ring line
    // of zeros with seq 0..0.
    const std::string json = std::string(R"({"cache": {"bytes": 12792627, "quota_bytes": 1073741824, "segments": 5,
        "usage_pct": 1.19, "last_error": )") + row.last_error + R"(}, "ring": {}})";
    EXPECT_EQ(status_text(json.c_str()), lines(row.expected));
  }
}

// Control characters are removed from the device serial, the upgrade command and the last serial,
// where BEL and U+009B both vanish, leaving "Z1". The firmware message "m" stands in for the
// status text.
TEST(PrintStatus, BoardStringsLoseControlCharacters) {
  const char* json = R"({
    "device": {"serial": "ZUB\u001b[2J01", "bcd_device": "0x1701",
               "firmware": {"status": "upgrade_required", "message": "m",
                            "upgrade_command": "zubra3-cli firmware upgrade --serial 'ZUB\u001b[2J01'"}},
    "capture": {"running": false, "last": {"serial": "Z\u0007\u009b1", "reason": "stopped"}}})";
  EXPECT_EQ(status_text(json), lines({
                                   "device: ZUB[2J01",
                                   "  firmware: — (bundled —)",
                                   "  firmware status: m (upgrade_required)",
                                   "  upgrade with: zubra3-cli firmware upgrade --serial 'ZUB[2J01'",
                                   "capture: stopped",
                                   "  last: Z1 · 0 records · stopped",
                                   kZeroCounts,
                               }));
  // The CR and LF are dropped, so "S\r\nX" prints as SX and the capture line stays a single line.
  // An integer elapsed_s of 1 prints as 1.0s.
  const char* running = R"({"capture": {"running": true, "serial": "S\r\nX", "speed": "hs", "elapsed_s": 1}})";
  EXPECT_EQ(status_text(running), lines({"device: not connected", "capture: running on SX at hs (1.0s)", kZeroCounts}));
}

}  // namespace
}  // namespace zub::cli
