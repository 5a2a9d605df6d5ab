// Settings, filter and board bodies: what each accepts, and the exact refusal of what does not fit.
#include "api/settings_bodies.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/body_test_support.hpp"
#include "config/config_json.hpp"

namespace zub::api {
namespace {

using test::accepted;
using test::refusal_text;

// Each route's parser reduced to its refusal text ("" when it read the body).
using Route = std::function<std::string(std::string_view)>;
// Each route runs one parser and gives its refusal's error text, or "" when the body was read.
// refusal_text also checks that every refusal is a 400 "bad_request" JSON reply, so each case in
// the tables below checks the reply's shape too.
const Route kCache = [](std::string_view b) { return refusal_text(parse_cache_config(b)); };
const Route kHwFilter = [](std::string_view b) { return refusal_text(parse_hw_filter(b)); };
const Route kSwFilter = [](std::string_view b) { return refusal_text(parse_sw_filter_body(b)); };
const Route kSpeed = [](std::string_view b) { return refusal_text(parse_speed_body(b)); };
const Route kLed = [](std::string_view b) { return refusal_text(parse_led_config(b)); };
const Route kIo = [](std::string_view b) { return refusal_text(parse_io_body(b)); };
const Route kProbe = [](std::string_view b) { return refusal_text(parse_probe_body(b)); };
const Route kFirmware = [](std::string_view b) { return refusal_text(parse_firmware_body(b)); };
const Route kRecover = [](std::string_view b) { return refusal_text(parse_recover_body(b)); };

// Each case names its route by pointer into the constants above. A body that is not JSON is
// refused with an "invalid JSON body" text before any typed reading. An empty body counts as
// empty, but a single space is a JSON syntax error. Numbers written as 1e0, -0 or beyond 64 bits
// are read as floating point, so they fail a u8 with a floating-point text.
TEST(SettingsBodies, Refusals) {
  struct Case {
    const char* name;
    const Route* route;
    std::string body;
    std::string error;
  };
  // Keys are matched case-sensitively, so "Mask" is skipped as unknown and mask counts as missing.
  // A wrong type in mask is reported even when an unknown key follows it. An array form must have
  // its required elements: io and speed need one, recover and the software filter need two.
  const std::vector<Case> cases = {
      // Not JSON at all never reaches the typed reading.
      {"io: not JSON", &kIo, "mask=1", "invalid JSON body: expected value at line 1 column 1"},
      {"io: unterminated", &kIo, R"({"mask": 1)", "invalid JSON body: EOF while parsing an object at line 1 column 10"},
      {"io: blank body is not empty", &kIo, " ", "invalid JSON body: EOF while parsing a value at line 1 column 1"},
      // Unsigned 8-bit fields.
      {"io: 256", &kIo, R"({"mask": 256})", "invalid body: invalid value: integer `256`, expected u8"},
      {"io: 300", &kIo, R"({"mask": 300})", "invalid body: invalid value: integer `300`, expected u8"},
      {"io: -1", &kIo, R"({"mask": -1})", "invalid body: invalid value: integer `-1`, expected u8"},
      {"io: 3.0", &kIo, R"({"mask": 3.0})", "invalid body: invalid type: floating point `3.0`, expected u8"},
      {"io: 1e0", &kIo, R"({"mask": 1e0})", "invalid body: invalid type: floating point `1.0`, expected u8"},
      {"io: -0", &kIo, R"({"mask": -0})", "invalid body: invalid type: floating point `-0.0`, expected u8"},
      {"io: string", &kIo, R"({"mask": "3"})", "invalid body: invalid type: string \"3\", expected u8"},
      {"io: null", &kIo, R"({"mask": null})", "invalid body: invalid type: null, expected u8"},
      {"io: beyond 64 bits", &kIo, R"({"mask": 18446744073709551616})",
       "invalid body: invalid type: floating point `1.8446744073709552e19`, expected u8"},
      // Required fields, in objects and arrays.
      {"io: empty body", &kIo, "", "invalid body: missing field `mask`"},
      {"io: empty object", &kIo, "{}", "invalid body: missing field `mask`"},
      {"io: key in another case is skipped", &kIo, R"({"Mask": 1})", "invalid body: missing field `mask`"},
      {"io: empty array", &kIo, "[]", "invalid body: invalid length 0, expected struct IoBody with 1 element"},
      {"io: array too long", &kIo, "[1, 2]", "invalid body: invalid length 2, expected fewer elements in array"},
      {"io: failing member before missing field", &kIo, R"({"mask": true, "zz": 1})",
       "invalid body: invalid type: boolean `true`, expected u8"},
      {"speed: empty object", &kSpeed, "{}", "invalid body: missing field `speed`"},
      {"speed: empty array", &kSpeed, "[]", "invalid body: invalid length 0, expected struct SpeedBody with 1 element"},
      {"speed: array too long", &kSpeed, R"(["hs", 1])",
       "invalid body: invalid length 2, expected fewer elements in array"},
      {"speed: null", &kSpeed, R"({"speed": null})", "invalid body: invalid type: null, expected a string"},
      {"speed: number", &kSpeed, R"({"speed": 480})", "invalid body: invalid type: integer `480`, expected a string"},
      {"recover: empty object", &kRecover, "{}", "invalid body: missing field `level`"},
      {"recover: empty array", &kRecover, "[]",
       "invalid body: invalid length 1, expected struct RecoverBody with 2 elements"},
      {"recover: serial only", &kRecover, "[null]",
       "invalid body: invalid length 1, expected struct RecoverBody with 2 elements"},
      {"recover: level as text", &kRecover, R"({"level": "2"})",
       "invalid body: invalid type: string \"2\", expected u8"},
      {"recover: serial as number", &kRecover, R"({"level": 1, "serial": 5})",
       "invalid body: invalid type: integer `5`, expected a string"},
      {"sw filter: empty array", &kSwFilter, "[]",
       "invalid body: invalid length 0, expected struct SwFilterBody with 2 elements"},
      {"sw filter: one element", &kSwFilter, R"(["ep == 1"])",
       "invalid body: invalid length 1, expected struct SwFilterBody with 2 elements"},
      {"sw filter: three elements", &kSwFilter, R"([null, null, null])",
       "invalid body: invalid length 3, expected fewer elements in array"},
      {"sw filter: expr as array", &kSwFilter, R"({"expr": ["ep"]})",
       "invalid body: invalid type: sequence, expected a string"},
      // Cache settings: members are visited in byte order of their names.
      {"cache: enabled before quota", &kCache, R"({"quota_bytes": "x", "enabled": 1})",
       "invalid body: invalid type: integer `1`, expected a boolean"},
      {"cache: policy in another case", &kCache, R"({"drop_policy": "Newest"})",
       "invalid body: unknown variant `Newest`, expected `oldest` or `newest`"},
      {"cache: null policy", &kCache, R"({"drop_policy": null})",
       "invalid body: invalid type: null, expected string or map"},
      {"cache: policy map of two", &kCache, R"({"drop_policy": {"newest": null, "oldest": null}})",
       "invalid body: invalid value: map, expected map with a single key"},
      {"cache: policy map with a value", &kCache, R"({"drop_policy": {"newest": 1}})",
       "invalid body: invalid type: integer `1`, expected unit"},
      {"cache: negative quota", &kCache, R"({"quota_bytes": -1})",
       "invalid body: invalid value: integer `-1`, expected u64"},
      {"cache: array too long", &kCache, R"([1, 2, "oldest", true, 5])",
       "invalid body: invalid length 5, expected fewer elements in array"},
      // Hardware filter and its conditions.
      {"hw: conditions as map", &kHwFilter, R"({"conditions": {}})",
       "invalid body: invalid type: map, expected a sequence"},
      {"hw: conditions null", &kHwFilter, R"({"conditions": null})",
       "invalid body: invalid type: null, expected a sequence"},
      {"hw: condition as number", &kHwFilter, R"({"conditions": [7]})",
       "invalid body: invalid type: integer `7`, expected struct HwCondition"},
      {"hw: second condition fails", &kHwFilter, R"({"conditions": [{}, {"ep": 256}]})",
       "invalid body: invalid value: integer `256`, expected u8"},
      {"hw: condition array too long", &kHwFilter, R"({"conditions": [[1, 2, true, true, true, true, true, 8]]})",
       "invalid body: invalid length 8, expected fewer elements in array"},
      {"hw: type mask 256", &kHwFilter, R"({"type_mask": 256})",
       "invalid body: invalid value: integer `256`, expected u8"},
      {"hw: enabled as text", &kHwFilter, R"({"enabled": "yes"})",
       "invalid body: invalid type: string \"yes\", expected a boolean"},
      {"led: phase 256", &kLed, R"({"phase": 256})", "invalid body: invalid value: integer `256`, expected u8"},
      {"led: mode null", &kLed, R"({"mode": null})", "invalid body: invalid type: null, expected u8"},
      {"led: array too long", &kLed, "[0, 0, 0, 0, 0, 0, null, 0]",
       "invalid body: invalid length 8, expected fewer elements in array"},
      {"probe: seconds as text", &kProbe, R"({"seconds": "10"})",
       "invalid body: invalid type: string \"10\", expected f64"},
      {"probe: seconds as boolean", &kProbe, R"({"seconds": false})",
       "invalid body: invalid type: boolean `false`, expected f64"},
      {"firmware: serial as number", &kFirmware, R"({"serial": 12})",
       "invalid body: invalid type: integer `12`, expected a string"},
      {"firmware: array too long", &kFirmware, R"(["A", "B"])",
       "invalid body: invalid length 2, expected fewer elements in array"},
  };
  // The expected text must match in full, so any change in wording or in the order of checks shows
  // up here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*c.route)(c.body), c.error);
  }
}

// Every parser refuses a body that is a bare null, boolean, integer or string, and names its own
// struct in the text. Nine routes times four bodies gives 36 checks.
TEST(SettingsBodies, BodyThatIsNoStructureNamesTheType) {
  struct Case {
    const char* type;
    const Route* route;
  };
  const std::vector<Case> cases = {
      {"CacheConfig", &kCache}, {"HwFilter", &kHwFilter}, {"SwFilterBody", &kSwFilter},
      {"SpeedBody", &kSpeed},   {"LedConfig", &kLed},     {"IoBody", &kIo},
      {"ProbeBody", &kProbe},   {"FirmwareBody", &kFirmware}, {"RecoverBody", &kRecover},
  };
  struct Body {
    const char* text;
    const char* description;
  };
  // Each description is the form the refusal text uses for that value: a boolean or integer in
  // backticks, a string in double quotes.
  const std::vector<Body> bodies = {
      {"null", "null"}, {"true", "boolean `true`"}, {"5", "integer `5`"}, {"\"x\"", "string \"x\""}};
  // The expected text is built from the fixed prefix, the body's description and the route's type
  // name.
  for (const Case& c : cases) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(std::string(c.type) + " " + body.text);
      EXPECT_EQ((*c.route)(body.text),
                std::string("invalid body: invalid type: ") + body.description + ", expected struct " + c.type);
    }
  }
}

// Absent members take defaults. The quota default 53687091200 is 50 × 2^30 bytes and the segment
// default 67108864 is 64 × 2^20. Positional order is quota_bytes, segment_bytes, drop_policy,
// enabled, so "[1048576]" sets only the quota.
TEST(SettingsBodies, CacheConfigAbsentMembersTakeDefaults) {
  struct Case {
    const char* name;
    const char* body;
    config::CacheConfig expected;
  };
  // The policy is read either as a lower-case string or as a map with one key whose value is null.
  // The drop_policy refusals above show that "Newest", a map with two keys and a map with a
  // non-null value are all refused.
  const config::CacheConfig defaults{53687091200, 67108864, config::DropPolicy::Oldest, true};
  const std::vector<Case> cases = {
      {"empty body", "", defaults},
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"quota only", "[1048576]", {1048576, defaults.segment_bytes, config::DropPolicy::Oldest, true}},
      {"policy as unit map", R"({"drop_policy": {"newest": null}})",
       {defaults.quota_bytes, defaults.segment_bytes, config::DropPolicy::Newest, true}},
      {"full array", R"([8388608, 4194304, "newest", false])", {8388608, 4194304, config::DropPolicy::Newest, false}},
      {"repeated key keeps the last", R"({"enabled": true, "enabled": false})",
       {defaults.quota_bytes, defaults.segment_bytes, config::DropPolicy::Oldest, false}},
      // Ranges are the cache's to refuse.
      {"tiny quota passes", R"({"quota_bytes": 1, "segment_bytes": 2})", {1, 2, config::DropPolicy::Oldest, true}},
  };
  // Both sides go through config::cache_config_json, so a mismatch prints every member.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config::cache_config_json(accepted(parse_cache_config(c.body))), config::cache_config_json(c.expected));
  }
}

// The parser keeps the conditions in the order sent and does not limit their count or the ranges
// of the masks and addresses.
TEST(SettingsBodies, HwFilterReadsConditionsInOrderWithoutLimits) {
  const config::HwFilter one = accepted(parse_hw_filter(R"({"conditions": [{"addr": 5}]})"));
  ASSERT_EQ(one.conditions.size(), 1u);
  config::HwCondition expected_condition;
  expected_condition.addr = 5;
  config::HwFilter expected;
  expected.conditions = {expected_condition};
  EXPECT_EQ(config::hw_filter_json(one), config::hw_filter_json(expected));

  // Nine conditions and out-of-range masks and addresses are the operation's to refuse.
  std::string nine = R"({"resp_mask": 255, "stat_mask": 9, "conditions": [)";
  // Builds nine condition objects with ep 0 to 8 and address 200. A comma goes before every
  // condition but the first, so the array stays valid JSON.
  for (int i = 0; i < 9; ++i) {
    nine += (i ? ", " : "") + std::string(R"({"addr": 200, "ep": )") + std::to_string(i) + "}";
  }
  nine += "]}";
  const config::HwFilter many = accepted(parse_hw_filter(nine));
  ASSERT_EQ(many.conditions.size(), 9u);
  // ep equal to the index shows that the order was kept.
  for (size_t i = 0; i < many.conditions.size(); ++i) EXPECT_EQ(many.conditions[i].ep, i);
  EXPECT_EQ(many.resp_mask, 255);
  EXPECT_EQ(many.stat_mask, 9);

  // The array forms, filter and condition alike.
  const config::HwFilter arrays =
      accepted(parse_hw_filter(R"([true, false, 1, 2, 3, [[4, 5, true], {"enabled": true}]])"));
  // In array form the filter is enabled, keep_matching, type_mask, resp_mask, stat_mask,
  // conditions. A condition array is addr, ep, len_nz, addr_en, ep_en, len_en, enabled. Missing
  // trailing elements take false or 0, as in [4, 5, true], and object and array conditions may be
  // mixed in one list.
  EXPECT_EQ(config::hw_filter_json(arrays), nlohmann::json::parse(R"({
      "enabled": true, "keep_matching": false, "type_mask": 1, "resp_mask": 2, "stat_mask": 3, "conditions": [
        {"addr": 4, "ep": 5, "len_nz": true, "addr_en": false, "ep_en": false, "len_en": false, "enabled": false},
        {"addr": 0, "ep": 0, "len_nz": false, "addr_en": false, "ep_en": false, "len_en": false, "enabled": true}]})"));

  // An empty body is the default filter: disabled, keep matching, full masks.
  EXPECT_EQ(config::hw_filter_json(accepted(parse_hw_filter(""))), config::hw_filter_json(config::HwFilter{}));
}

// phase is optional: both {} and an explicit null leave it absent, and 7 is kept.
TEST(SettingsBodies, LedConfigPhase) {
  struct Case {
    const char* body;
    std::optional<uint8_t> phase;
  };
  const std::vector<Case> cases = {{"{}", std::nullopt}, {R"({"phase": null})", std::nullopt}, {R"({"phase": 7})", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    config::LedConfig expected;
    expected.phase = c.phase;
    EXPECT_EQ(config::led_config_json(accepted(parse_led_config(c.body))), config::led_config_json(expected));
  }
  // A seven-element array fills all seven members in the same order as this aggregate initialiser;
  // the "array too long" refusal above shows that an eighth element is refused.
  config::LedConfig full{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(config::led_config_json(accepted(parse_led_config("[1, 2, 3, 4, 5, 6, 7]"))),
            config::led_config_json(full));
}

// A repeated key keeps its last value, and an unknown key is skipped however deeply nested.
// RecoverBody holds serial then level, matching its array order, so [null, 2] gives no serial and
// level 2.
TEST(SettingsBodies, SmallBodies) {
  // io, speed, recover, sw filter, probe, firmware: object and array forms side by side.
  EXPECT_EQ(accepted(parse_io_body(R"({"mask": 255})")), IoBody{255});
  EXPECT_EQ(accepted(parse_io_body(R"({"mask": 1, "mask": 2})")), IoBody{2});
  EXPECT_EQ(accepted(parse_io_body("[3]")), IoBody{3});
  EXPECT_EQ(accepted(parse_io_body(R"({"zz": {"deep": [1, {"x": null}]}, "mask": 1})")), IoBody{1});

  EXPECT_EQ(accepted(parse_speed_body(R"(["hs"])")), SpeedBody{"hs"});
  EXPECT_EQ(accepted(parse_speed_body(R"({"speed": " Full "})")), SpeedBody{" Full "});  // as sent

  EXPECT_EQ(accepted(parse_recover_body("[null, 2]")), (RecoverBody{std::nullopt, 2}));
  EXPECT_EQ(accepted(parse_recover_body(R"({"level": 9, "serial": "Z1"})")), (RecoverBody{"Z1", 9}));

  // The software filter body is all optional in object form and from an empty body, yet its array
  // form needs exactly two elements; nulls in both places mean absent.
  EXPECT_EQ(accepted(parse_sw_filter_body("{}")), SwFilterBody{});
  EXPECT_EQ(accepted(parse_sw_filter_body("")), SwFilterBody{});
  EXPECT_EQ(accepted(parse_sw_filter_body("[null, null]")), SwFilterBody{});
  // SwFilterBody holds filter then expr, so here filter is the empty text, kept distinct from
  // absent, and expr is "ep == 2".
  EXPECT_EQ(accepted(parse_sw_filter_body(R"({"expr": "ep == 2", "filter": ""})")), (SwFilterBody{"", "ep == 2"}));
  EXPECT_EQ(accepted(parse_sw_filter_body(R"([" ep == 1 ", null])")), (SwFilterBody{" ep == 1 ", std::nullopt}));

  // An integer for seconds is read as the double 10.0, and a fractional one such as 0.5 is kept.
  EXPECT_EQ(accepted(parse_probe_body(R"({"seconds": 10})")), (ProbeBody{std::nullopt, 10.0}));
  EXPECT_EQ(accepted(parse_probe_body("[]")), ProbeBody{});
  EXPECT_EQ(accepted(parse_probe_body("{}")), ProbeBody{});
  EXPECT_EQ(accepted(parse_probe_body(R"(["S", 0.5])")), (ProbeBody{"S", 0.5}));
  EXPECT_EQ(accepted(parse_probe_body(R"({"serial": null, "seconds": null})")), ProbeBody{});

  // FirmwareBody has one optional member, so {} and [] both give the default.
  EXPECT_EQ(accepted(parse_firmware_body("{}")), FirmwareBody{});
  EXPECT_EQ(accepted(parse_firmware_body("[]")), FirmwareBody{});
  EXPECT_EQ(accepted(parse_firmware_body(R"({"serial": "A1"})")), FirmwareBody{"A1"});
}

// parse_io_window reads an already parsed JSON member: null gives no window, and an empty object
// gives a present window with all defaults. Texts such as " Any " are kept as sent.
TEST(SettingsBodies, IoWindowMember) {
  using store::io_window_json;
  using store::IoWindowQuery;
  EXPECT_EQ(parse_io_window(nullptr), std::nullopt);
  EXPECT_EQ(io_window_json(parse_io_window(nlohmann::json::object())), io_window_json(IoWindowQuery{}));
  EXPECT_EQ(io_window_json(parse_io_window(nlohmann::json::parse(R"([10, 20, 1, "rising"])"))),
            io_window_json(IoWindowQuery{10, 20, 1, "rising"}));
  EXPECT_EQ(io_window_json(parse_io_window(nlohmann::json::parse(R"({"edge": " Any ", "channel": null})"))),
            io_window_json(IoWindowQuery{0, 0, std::nullopt, " Any "}));
  struct Case {
    const char* value;
    const char* error;
  };
  // These texts lack the "invalid body: " prefix that the body parsers put before the same
  // messages.
  const std::vector<Case> cases = {
      {"5", "invalid type: integer `5`, expected struct IoWindowQuery"},
      {"\"rising\"", "invalid type: string \"rising\", expected struct IoWindowQuery"},
      {R"({"channel": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"before_us": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"edge": 1})", "invalid type: integer `1`, expected a string"},
      {"[0, 0, null, null, 0]", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A bad member is reported by throwing json::DecodeError rather than by returning a refusal.
    // Reaching ADD_FAILURE means the value was read when it should have been refused.
    try {
      parse_io_window(nlohmann::json::parse(c.value));
      ADD_FAILURE() << "accepted";
    } catch (const json::DecodeError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace zub::api
