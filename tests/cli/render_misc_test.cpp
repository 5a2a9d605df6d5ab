// Tests of the cache, probe, counters and IO renderers.
#include "cli/render_misc.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"

namespace zub::cli {
namespace {

using test::lines;
using test::rendered;
using test::reply;

using Renderer = std::function<void(std::ostream&, const nlohmann::json&)>;

// Holds one case for every renderer in this file: a name for the trace, the reply JSON, and the
// complete expected output.
struct Row {
  const char* name;
  const char* json;
  std::string expected;
};

// Parses each row separately and runs the given renderer on it. Renderer is a std::function, so
// each print_* function can be passed in directly.
void expect_rows(const Renderer& render, std::initializer_list<Row> rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = reply(row.json);
    EXPECT_EQ(rendered([&](std::ostream& out) { render(out, value); }), row.expected);
  }
}

// The status can come either under a cache member or as a bare object. Sizes use binary units with
// one decimal: 1048576 is 1.0 MiB, 53687091200 is 50.0 GiB and 1536 is 1.5 KiB. Sizes under 1 KiB
// print as whole bytes. A usage of 49.5 prints as 50%. The ring line appears only when ring is an
// object.
TEST(PrintCacheStatus, ReplyAndBareStatus) {
  const std::string first = "used 1.0 MiB / 50.0 GiB · 1 segments · 50%";
  const std::string second = "segment size 64.0 MiB · drop policy newest · enabled false · dropped 1.5 KiB";
  // Shows the defaults: unreadable counts become 0. In the next line, the drop policy becomes an
  // em dash, and enabled reads true unless it is the boolean false, so both an absent value and
  // "no" show true.
  const std::string zeros_1 = "used 0 B / 0 B · 0 segments · 0%";
  const std::string zeros_2 = "segment size 0 B · drop policy — · enabled true · dropped 0 B";
  expect_rows(print_cache_status, {
      {"cache reply with ring",
       R"({"ok": true, "cache": {"bytes": 1048576, "quota_bytes": 53687091200, "segments": 1, "usage_pct": 49.5,
           "segment_bytes": 67108864, "dropped_bytes": 1536, "drop_policy": "newest", "enabled": false,
           "directory": "/data/zubra/cache"}, "ring": {"count": 12, "bytes": 2048}})",
       lines({first, second, "directory: /data/zubra/cache", "ring: 12 records · 2.0 KiB"})},
      {"bare cache status",
       R"({"bytes": 1048576, "quota_bytes": 53687091200, "segments": 1, "usage_pct": 49.5,
           "segment_bytes": 67108864, "dropped_bytes": 1536, "drop_policy": "newest", "enabled": false,
           "directory": "/data/zubra/cache"})",
       lines({first, second, "directory: /data/zubra/cache"})},
      {"usage null, enabled absent", R"({"cache": {"quota_bytes": 0, "usage_pct": null}})", lines({zeros_1, zeros_2})},
      {"cache null reads as missing", R"({"cache": null, "bytes": 5})", lines({zeros_1, zeros_2})},
      {"odd types", R"({"cache": {"bytes": -1, "segments": "3", "drop_policy": 1, "enabled": "no", "directory": 5},
                        "ring": {"count": 1.0}})",
       lines({zeros_1, zeros_2, "ring: 0 records · 0 B"})},
      {"ring null", R"({"cache": {}, "ring": null})", lines({zeros_1, zeros_2})},
      {"not an object", "[1]", lines({zeros_1, zeros_2})},
      {"last error, after the cache's own lines",
       R"({"cache": {"directory": "/d", "last_error": "cache write /d/seg-00000003.zub: No space left on device"},
           "ring": {"count": 1}})",
       lines({zeros_1, zeros_2, "directory: /d", "cache: last error: cache write /d/seg-00000003.zub: No space left on device",
              "ring: 1 records · 0 B"})},
      {"last error null or not a text", R"({"cache": {"last_error": null}, "last_error": 5})", lines({zeros_1, zeros_2})},
  });
}

// Checks are listed by key in alphabetical order. Only true prints ok; false and 1 both print
// fail. The rate has one decimal, so 12.34 becomes 12.3. An empty checks object still prints
// "checks: " with a trailing space. A non-object checks omits the line, and a text mbps reads 0.0.
TEST(PrintProbeReport, VerdictCountsAndChecks) {
  expect_rows(print_probe_report, {
      {"full report",
       R"({"ok": true, "verdict": "pass", "mbps": 40, "packets": 1000, "drops": 0, "hardware_bytes": 5000000,
           "host_bytes": 4999000, "seq": 77, "checks": {"b": false, "a": true, "c": 1}})",
       lines({"verdict: pass · 40.0 MB/s · 1000 packets · 0 drops",
              "hardware bytes 5000000 · host bytes 4999000 · seq 77", "checks: a=ok b=fail c=fail"})},
      {"fractional rate, empty checks", R"({"verdict": "slow", "mbps": 12.34, "checks": {}})",
       lines({"verdict: slow · 12.3 MB/s · 0 packets · 0 drops", "hardware bytes 0 · host bytes 0 · seq 0",
              "checks: "})},
      {"nothing", "{}",
       lines({"verdict: — · 0.0 MB/s · 0 packets · 0 drops", "hardware bytes 0 · host bytes 0 · seq 0"})},
      {"checks not an object", R"({"mbps": "40", "checks": [true]})",
       lines({"verdict: — · 0.0 MB/s · 0 packets · 0 drops", "hardware bytes 0 · host bytes 0 · seq 0"})},
  });
}

// Only the hardware object is read. Counts under parser, or at the top level, are ignored, and a
// hardware member that is not an object gives all zeros.
TEST(PrintCounters, HardwareCountersOnly) {
  expect_rows(print_counters, {
      {"counters reply",
       R"({"hardware": {"packets": 5, "bytes": 900, "drops": 0, "seq": 7, "capture_packets": 5, "sdram_drops": 0,
           "events": 2}, "parser": {"records": 9}, "running": true})",
       lines({"packets 5 · bytes 900 · drops 0 · seq 7", "capture packets 5 · SDRAM drops 0 · events 2"})},
      {"no hardware", R"({"parser": {"packets": 3}, "packets": 4})",
       lines({"packets 0 · bytes 0 · drops 0 · seq 0", "capture packets 0 · SDRAM drops 0 · events 0"})},
      {"hardware of another type", R"({"hardware": [5, 900]})",
       lines({"packets 0 · bytes 0 · drops 0 · seq 0", "capture packets 0 · SDRAM drops 0 · events 0"})},
  });
}

// Only the two low mask bits are used, and the parentheses show the masked value: 7 shows IO0+IO1
// (3) and 4 shows disabled. A non-boolean or missing level prints ?, and a non-array levels gives
// the "unavailable" line. The readback line appears only for a non-negative integer, and the
// hardware error line only for a string.
TEST(PrintIoStatus, MaskLevelsReadbackAndError) {
  expect_rows(print_io_status, {
      {"both edges, levels and readback", R"({"io_mask": 3, "levels": [true, false], "readback": 3})",
       lines({"IO edge events: IO0+IO1 (3)", "IO levels: IO0=1 IO1=0", "hardware IO_EN readback: 3"})},
      {"mask 1", R"({"io_mask": 1, "levels": [false, true]})",
       lines({"IO edge events: IO0 (1)", "IO levels: IO0=0 IO1=1"})},
      {"mask 2", R"({"io_mask": 2, "levels": [true, true]})", lines({"IO edge events: IO1 (2)", "IO levels: IO0=1 IO1=1"})},
      {"mask 4 keeps no bit", R"({"io_mask": 4, "levels": []})",
       lines({"IO edge events: disabled", "IO levels: IO0=? IO1=?"})},
      {"mask 7 shows its two low bits", R"({"io_mask": 7, "levels": [true]})",
       lines({"IO edge events: IO0+IO1 (3)", "IO levels: IO0=1 IO1=?"})},
      {"levels that are not booleans", R"({"io_mask": 0, "levels": [1, "0"]})",
       lines({"IO edge events: disabled", "IO levels: IO0=? IO1=?"})},
      {"no open board", R"({"io_mask": 1, "levels": null, "hardware_error": "no device open"})",
       lines({"IO edge events: IO0 (1)", "IO levels: unavailable (no open board)",
              "hardware read error: no device open"})},
      {"readback 0 and of other types", R"({"levels": [false, false], "readback": 0})",
       lines({"IO edge events: disabled", "IO levels: IO0=0 IO1=0", "hardware IO_EN readback: 0"})},
      {"readback negative or fractional", R"({"readback": -1, "hardware_error": 5})",
       lines({"IO edge events: disabled", "IO levels: unavailable (no open board)"})},
      {"mask of another type", R"({"io_mask": "3", "readback": 1.0})",
       lines({"IO edge events: disabled", "IO levels: unavailable (no open board)"})},
      {"not an object", R"([3])", lines({"IO edge events: disabled", "IO levels: unavailable (no open board)"})},
  });
}

}  // namespace
}  // namespace zub::cli
