// JSON forms of the capture settings: the reading rules of every type and the writers.
#include "config/config_json.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/expect_core_error.hpp"

namespace zub::config {
namespace {

using base::ErrorKind;
using nlohmann::json;

// A reader's failure message, or "" when it read.
template <typename Read>
std::string failure_of(Read read) {
  // Only the reader's DecodeError and the checks' CoreError become messages; any other exception
  // leaves the helper, and the calling test fails. A read that succeeds returns the empty string,
  // which the EXPECT_NE checks below rely on.
  try {
    read();
  } catch (const zub::json::DecodeError& error) {
    return error.what();
  } catch (const base::CoreError& error) {
    return error.message();
  }
  return "";
}

// Each row's lambda edits a default CacheConfig into the expected value, and both sides are
// compared through the writer's JSON. An array is read by position (quota, segment, drop policy,
// enabled), so a shorter array leaves the later fields at their defaults and an empty array gives
// the defaults.
TEST(ConfigJsonRead, CacheConfigForms) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(CacheConfig&)> expect;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {"short array", "[5]", [](CacheConfig& c) { c.quota_bytes = 5; }},
      {"empty array", "[]", [](CacheConfig&) {}},
      {"full array", R"([8388608, 4194304, "newest", false])",
       [](CacheConfig& c) {
         c.quota_bytes = 8388608;
         c.segment_bytes = 4194304;
         c.drop_policy = DropPolicy::Newest;
         c.enabled = false;
       }},
      {"unknown key skipped whatever it holds", R"({"foo": [1, {"x": null}], "enabled": false})",
       [](CacheConfig& c) { c.enabled = false; }},
      {"drop policy as unit map", R"({"drop_policy": {"newest": null}})",
       [](CacheConfig& c) { c.drop_policy = DropPolicy::Newest; }},
      {"largest quota", R"({"quota_bytes": 18446744073709551615})",
       [](CacheConfig& c) { c.quota_bytes = UINT64_MAX; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheConfig expected;
    c.expect(expected);
    const CacheConfig got = cache_config_from_json(zub::json::parse(c.text));
    // Comparing the written JSON compares every field, including the full UINT64_MAX quota, which
    // the reader must take as an exact integer.
    EXPECT_EQ(cache_config_json(got), cache_config_json(expected));
  }
}

// The messages show how strict reading is. An array may not have a fifth element, and only an
// object or an array is a CacheConfig. Policy names are lower case only, and a policy map needs
// exactly one key mapped to null. A quota that is negative, written as 1.0 or quoted is refused
// even though its value would fit. enabled takes only booleans.
TEST(ConfigJsonRead, CacheConfigFailures) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"[1, 2, \"oldest\", true, 5]", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct CacheConfig"},
      {"\"big\"", "invalid type: string \"big\", expected struct CacheConfig"},
      {R"({"drop_policy": "Oldest"})", "unknown variant `Oldest`, expected `oldest` or `newest`"},
      {R"({"drop_policy": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"drop_policy": {}})", "invalid value: map, expected map with a single key"},
      {R"({"drop_policy": {"newest": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"quota_bytes": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"quota_bytes": 1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"quota_bytes": "1"})", "invalid type: string \"1\", expected u64"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json value = zub::json::parse(c.text);
    EXPECT_CORE_ERROR(cache_config_from_json(value), ErrorKind::Config, c.message);
  }
}

TEST(ConfigJsonRead, NestedTypesAndFieldKinds) {
  // An array fills LedConfig by position, so [1, 2, 3] sets mode, red and green and leaves the
  // rest at their defaults.
  const LedConfig led = led_config_record()(zub::json::parse("[1, 2, 3]"));
  EXPECT_EQ(led_config_json(led), json::parse(R"({"mode": 1, "red": 2, "green": 3, "red_pattern": 0,
      "green_pattern": 0, "period_ms": 0, "phase": null})"));
  // phase is optional: null and a missing key both give an empty value, and a number gives that
  // number.
  EXPECT_FALSE(led_config_record()(zub::json::parse(R"({"phase": null})")).phase);
  EXPECT_FALSE(led_config_record()(zub::json::parse("{}")).phase);
  EXPECT_EQ(led_config_record()(zub::json::parse(R"({"phase": 7})")).phase, 7);

  // [5, 1] fills addr and ep by position, and every flag keeps its false default.
  const HwCondition condition = hw_condition_record()(zub::json::parse("[5, 1]"));
  EXPECT_EQ(condition.addr, 5);
  EXPECT_EQ(condition.ep, 1);
  EXPECT_FALSE(condition.len_nz || condition.addr_en || condition.ep_en || condition.len_en || condition.enabled);

  // Conditions may mix the array form and the object form within one list.
  const HwFilter filter =
      hw_filter_record()(zub::json::parse(R"({"enabled": true, "conditions": [[5, 1], {"enabled": true}]})"));
  ASSERT_EQ(filter.conditions.size(), 2u);
  EXPECT_TRUE(filter.enabled);
  EXPECT_TRUE(filter.conditions[1].enabled);
  // Reading checks types only: more than eight conditions read, the check refuses them later.
  EXPECT_EQ(hw_filter_record()(zub::json::parse(R"({"conditions": [[],[],[],[],[],[],[],[],[]]})")).conditions.size(), 9u);

  struct Failure {
    const char* text;
    const char* message;
  };
  // Nested errors report only the innermost mismatch. speed refuses null although last_serial
  // accepts it, a u8 field refuses 256, and a key repeated in an object fails with a line and a
  // column.
  const std::vector<Failure> failures = {
      {R"({"io_mask": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"speed": null})", "invalid type: null, expected a string"},
      {R"({"speed": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"last_serial": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"led": {"phase": 256}})", "invalid value: integer `256`, expected u8"},
      {R"({"led": true})", "invalid type: boolean `true`, expected struct LedConfig"},
      {R"({"hw_filter": {"conditions": {}}})", "invalid type: map, expected a sequence"},
      {R"({"hw_filter": {"conditions": [7]}})", "invalid type: integer `7`, expected struct HwCondition"},
      {R"({"hw_filter": 1})", "invalid type: integer `1`, expected struct HwFilter"},
      {R"(["auto"])", "invalid type: string \"auto\", expected struct CacheConfig"},
      {"7", "invalid type: integer `7`, expected struct CaptureConfig"},
      {R"({"cache": {"quota_bytes": 1, "quota_bytes": 2}})", "duplicate field `quota_bytes` at line 1 column 42"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.text);
    // failure_of accepts either exception kind, whichever one the text raises.
    EXPECT_EQ(failure_of([&] { capture_config_from_text(f.text); }), f.message);
  }
  // Reading from text keeps io_mask 5. The reset to 0 that load_config makes for masks above 3 is
  // not part of reading.
  EXPECT_EQ(capture_config_from_text(R"({"io_mask": 5})").io_mask, 5);
  EXPECT_FALSE(capture_config_from_text(R"({"last_serial": null})").last_serial);
  // Text after the value or a second array element too many fail with the reader's message.
  EXPECT_NE(failure_of([] { capture_config_from_text("{} {}"); }), "");
  EXPECT_NE(failure_of([] { capture_config_from_text("[{}, \"hs\", {}, {}, 0, null, null, 1, 2]"); }), "");
}

// The compact writer emits every field, with optionals as null and object keys in alphabetical
// order, which is nlohmann::json's default ordering.
TEST(ConfigJsonWrite, RepliesShowEveryField) {
  EXPECT_EQ(zub::json::write(capture_config_json(CaptureConfig{})),
            R"({"cache":{"drop_policy":"oldest","enabled":true,"quota_bytes":53687091200,"segment_bytes":67108864},)"
            R"("hw_filter":{"conditions":[],"enabled":false,"keep_matching":true,"resp_mask":127,"stat_mask":3,)"
            R"("type_mask":255},"io_mask":0,"last_serial":null,"led":{"green":0,"green_pattern":0,"mode":0,)"
            R"("period_ms":0,"phase":null,"red":0,"red_pattern":0},"live_buffer_bytes":67108864,"speed":"auto",)"
            R"("sw_filter":null})");

  HwFilter filter;
  HwCondition condition;
  condition.addr = 3;
  condition.ep = 2;
  condition.ep_en = true;
  filter.conditions = {condition};
  // Every condition flag is written, whether it is set or not.
  EXPECT_EQ(zub::json::write(hw_filter_json(filter)),
            R"({"conditions":[{"addr":3,"addr_en":false,"enabled":false,"ep":2,"ep_en":true,"len_en":false,)"
            R"("len_nz":false}],"enabled":false,"keep_matching":true,"resp_mask":127,"stat_mask":3,"type_mask":255})");

  CacheConfig cache;
  cache.drop_policy = DropPolicy::Newest;
  EXPECT_EQ(zub::json::write(cache_config_json(cache)),
            R"({"drop_policy":"newest","enabled":true,"quota_bytes":53687091200,"segment_bytes":67108864})");

  // Written and read back, a configuration is the same.
  CaptureConfig config;
  // The values probe the round trip: a speed alias kept as typed, a quote inside the serial that
  // must be escaped, an explicit LED phase, and an empty sw_filter that must stay distinct from
  // null. Text from the compact writer and from config_file_text must both read back to the same
  // JSON.
  config.cache = cache;
  config.speed = "Full";
  config.hw_filter = filter;
  config.led.phase = 4;
  config.last_serial = "ZUB\"0001";
  config.sw_filter = "";
  EXPECT_EQ(capture_config_json(capture_config_from_text(zub::json::write(capture_config_json(config)))),
            capture_config_json(config));
  EXPECT_EQ(capture_config_json(capture_config_from_text(config_file_text(config))), capture_config_json(config));
}

TEST(ConfigJsonWrite, PutOptionalReplacesTheMember) {
  // put_optional_u8 replaces a member that is already present. An empty value is written as null
  // rather than removing the key, and 255, the top of the u8 range, is written as a number.
  json object = json::object();
  put_optional_u8(object, "channel", 1);
  EXPECT_EQ(object, json::parse(R"({"channel": 1})"));
  put_optional_u8(object, "channel", std::nullopt);
  EXPECT_EQ(object, json::parse(R"({"channel": null})"));
  put_optional_u8(object, "channel", 255);
  EXPECT_EQ(object, json::parse(R"({"channel": 255})"));
}

}  // namespace
}  // namespace zub::config
