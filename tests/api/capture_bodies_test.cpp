// Capture start and export bodies: defaults, object and array forms, and the exact refusals.
#include "api/capture_bodies.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/body_test_support.hpp"
#include "config/config_json.hpp"

namespace zub::api {
namespace {

using test::accepted;
using test::or_null;
using test::refusal_text;

// Requests as JSON, so a mismatch shows every field.
nlohmann::json export_json(const store::ExportRequest& request) {
  // Optional members go through or_null, so an absent value shows as JSON null while 0, "" or a
  // blank text stays distinct from it; io_window goes through store::io_window_json rather than
  // or_null.
  return {{"format", request.format},
          {"filter", or_null(request.filter)},
          {"since_ts", or_null(request.since_ts)},
          {"include_events", request.include_events},
          {"max_data", or_null(request.max_data)},
          {"io_window", store::io_window_json(request.io_window)},
          {"dest", or_null(request.dest)}};
}

// hw_filter is the one member that is not passed to or_null: a present filter is turned into JSON
// by config::hw_filter_json, and an absent one becomes a default-constructed json, which is null.
nlohmann::json start_json(const StartRequest& request) {
  nlohmann::json out = nlohmann::json::object();
  out["serial"] = or_null(request.serial);
  out["speed"] = or_null(request.speed);
  out["hw_filter"] = request.hw_filter ? config::hw_filter_json(*request.hw_filter) : nlohmann::json();
  out["io"] = or_null(request.io);
  out["live_data"] = or_null(request.live_data);
  return out;
}

// Each body is parsed and compared to its expected StartRequest as JSON; accepted() fails the case
// on a refusal and hands back a default request. The "full array" case shows the positional order
// that the aggregate initialisers also follow: serial, speed, hw_filter, io, live_data.
TEST(CaptureBodies, StartRequestForms) {
  // The parser passes these values through unchanged: the "full array" case expects stat_mask 9
  // and condition address 200 exactly as sent.
  config::HwFilter unchecked;  // out of range for the board, in range for the body
  unchecked.stat_mask = 9;
  unchecked.conditions.resize(1);
  unchecked.conditions[0].addr = 200;
  struct Case {
    const char* name;
    const char* body;
    StartRequest expected;
  };
  // An empty body, {}, [] and explicit nulls all give the default request. A repeated key keeps
  // its last value, an unknown key is skipped whatever its content, and texts such as " HS " keep
  // their spaces and case.
  const std::vector<Case> cases = {
      {"empty body", "", {}},
      {"empty object", "{}", {}},
      {"empty array", "[]", {}},
      {"nulls equal absence", R"({"serial": null, "live_data": null, "hw_filter": null})", {}},
      {"one string is the serial", R"(["Z123"])", {"Z123", {}, {}, {}, {}}},
      {"repeated serial keeps the last", R"({"serial": null, "serial": "B7"})", {"B7", {}, {}, {}, {}}},
      {"unknown key never looked at", R"({"zz": {"x": [1, "y", {}]}})", {}},
      {"io 255 and texts as sent", R"({"io": 255, "speed": " HS ", "live_data": false})",
       {std::nullopt, " HS ", std::nullopt, 255, false}},
      {"full array", R"(["S", "fs", {"stat_mask": 9, "conditions": [{"addr": 200}]}, 0, true])",
       {"S", "fs", unchecked, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_json(accepted(parse_start_request(c.body))), start_json(c.expected));
  }
}

// Only the "error" text is compared here; refusal_text has already checked the status, content
// type and JSON shape of each refusal.
TEST(CaptureBodies, StartRequestRefusals) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // "hw_filter comes before io" shows that members are checked in byte order of their names:
  // "hw_filter" sorts before "io", so the 5 is reported and the bad "x" never is. A number such as
  // 1.0 is a float and never a u8, and a sixth array element is one more than the five fields.
  const std::vector<Case> cases = {
      {"not JSON", "start", "invalid JSON body: expected value at line 1 column 1"},
      {"string body", R"("Z1")", "invalid body: invalid type: string \"Z1\", expected struct StartRequest"},
      {"null body", "null", "invalid body: invalid type: null, expected struct StartRequest"},
      {"six elements", R"([null, null, null, null, null, null])",
       "invalid body: invalid length 6, expected fewer elements in array"},
      {"hw_filter comes before io", R"({"io": "x", "hw_filter": 5})",
       "invalid body: invalid type: integer `5`, expected struct HwFilter"},
      {"io 256", R"({"io": 256})", "invalid body: invalid value: integer `256`, expected u8"},
      {"io -1", R"({"io": -1})", "invalid body: invalid value: integer `-1`, expected u8"},
      {"io 1.0", R"({"io": 1.0})", "invalid body: invalid type: floating point `1.0`, expected u8"},
      {"io string", R"({"io": "1"})", "invalid body: invalid type: string \"1\", expected u8"},
      {"live_data number", R"({"live_data": 1})", "invalid body: invalid type: integer `1`, expected a boolean"},
      {"serial number", R"([7])", "invalid body: invalid type: integer `7`, expected a string"},
      {"filter conditions as map", R"({"hw_filter": {"conditions": {}}})",
       "invalid body: invalid type: map, expected a sequence"},
      {"filter condition mask", R"({"hw_filter": [true, true, 256]})",
       "invalid body: invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text(parse_start_request(c.body)), c.error);
  }
}

// The defaults are format "jsonl" and include_events true, with everything else absent. Positional
// order: format, filter, since_ts, include_events, max_data, io_window, dest. since_ts takes the
// full u64 range, up to 18446744073709551615. An io_window array is read as before_us, after_us,
// channel, edge. Members missing from a window object become 0 for the times and absent for
// channel and edge, and an unknown edge such as "up" is not refused here.
TEST(CaptureBodies, ExportRequestForms) {
  const store::ExportRequest defaults{"jsonl", {}, {}, true, {}, {}, {}};
  struct Case {
    const char* name;
    const char* body;
    store::ExportRequest expected;
  };
  // The format is kept as sent ("RAW" is not lowered), and blank filter or dest texts stay
  // present. An empty window object gives a present default window, not null.
  const std::vector<Case> cases = {
      {"empty body", "", defaults},
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"null filter and dest", R"({"filter": null, "dest": null, "io_window": null})", defaults},
      {"format as sent", R"({"format": "RAW"})", {"RAW", {}, {}, true, {}, {}, {}}},
      {"blank texts kept", R"({"filter": "", "dest": "  "})", {"jsonl", "", {}, true, {}, {}, "  "}},
      {"empty window", R"({"io_window": {}})", {"jsonl", {}, {}, true, {}, store::IoWindowQuery{}, {}}},
      {"numbers", R"({"since_ts": 18446744073709551615, "max_data": 10000, "include_events": false})",
       {"jsonl", {}, UINT64_MAX, false, 10000, {}, {}}},
      {"full array", R"(["zub", "ep == 1", 5, false, 32, [1, 2, 0, "falling"], "/tmp/out.zub"])",
       {"zub", "ep == 1", 5, false, 32, store::IoWindowQuery{1, 2, 0, "falling"}, "/tmp/out.zub"}},
      {"unknown window edge passes", R"({"io_window": {"channel": 9, "edge": "up"}})",
       {"jsonl", {}, {}, true, {}, store::IoWindowQuery{0, 0, 9, "up"}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(export_json(accepted(parse_export_request(c.body))), export_json(c.expected));
  }
}

// format and include_events refuse null, while filter, dest and io_window accept it as absence.
// Eight elements are one more than the seven fields.
TEST(CaptureBodies, ExportRequestRefusals) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"format\":", "invalid JSON body: EOF while parsing a value at line 1 column 10"},
      {"string body", R"("raw")", "invalid body: invalid type: string \"raw\", expected struct ExportRequest"},
      {"null format", R"({"format": null})", "invalid body: invalid type: null, expected a string"},
      {"null include_events", R"({"include_events": null})", "invalid body: invalid type: null, expected a boolean"},
      {"window as number", R"({"io_window": 5})",
       "invalid body: invalid type: integer `5`, expected struct IoWindowQuery"},
      {"window channel 256", R"({"io_window": {"channel": 256}})",
       "invalid body: invalid value: integer `256`, expected u8"},
      {"negative max_data", R"({"max_data": -1})", "invalid body: invalid value: integer `-1`, expected usize"},
      {"fractional since_ts", R"({"since_ts": 1.5})", "invalid body: invalid type: floating point `1.5`, expected u64"},
      {"dest as number", R"({"dest": 1})", "invalid body: invalid type: integer `1`, expected a string"},
      {"eight elements", R"(["jsonl", null, null, true, null, null, null, null])",
       "invalid body: invalid length 8, expected fewer elements in array"},
      // dest sorts before format: the first failing member in byte order decides.
      {"first failing member in byte order", R"({"format": 1, "dest": 2})",
       "invalid body: invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_text(parse_export_request(c.body)), c.error);
  }
}

}  // namespace
}  // namespace zub::api
