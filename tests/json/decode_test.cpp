// Tests of typed decoding: record shapes in both forms, scalar ranges, enumerations by name,
// and the exact failure messages with the way values are described.
#include "json/decode.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/describe.hpp"
#include "json/reader.hpp"

namespace zub::json {
namespace {

// Records shaped like the service's request bodies.
enum class DropPolicy { Oldest, Newest };

// These initializers are what an empty object or an empty array leaves in place, as ObjectForm and
// ArrayForm check.
struct CacheConfig {
  uint64_t quota_bytes = 53687091200;
  uint64_t segment_bytes = 67108864;
  DropPolicy drop_policy = DropPolicy::Oldest;
  bool enabled = true;
};

// Registration order below is also the array position: [5, 1] sets addr and ep and leaves len_nz
// and enabled false.
struct HwCondition {
  uint8_t addr = 0;
  uint8_t ep = 0;
  bool len_nz = false;
  bool enabled = false;
};

struct HwFilter {
  bool enabled = false;
  uint8_t type_mask = 255;
  std::vector<HwCondition> conditions;
};

// Its one field is registered Required, so both "{}" and the differently cased "Mask" report the
// field as missing.
struct IoBody {
  uint8_t mask = 0;
};
struct SpeedBody {
  std::string speed;
};
// serial may be absent while level is Required at position 1; the array form's short-length
// message gives the position of the first required element missing, so both "[]" and "[null]"
// report length 1 against 2 elements.
struct RecoverBody {
  std::optional<std::string> serial;
  uint8_t level = 0;
};
// RequiredInArray fields may be left out of an object, since "{}" decodes with both empty, but an
// array must reach each of them, if only with null.
struct SwFilterBody {
  std::optional<std::string> filter;
  std::optional<std::string> expr;
};
struct ProbeBody {
  std::optional<std::string> serial;
  std::optional<double> seconds;
};
// max_data names its reader, optional_of(kUsize), while since_ts gets the reader chosen for its
// type; either optional stays empty when its member is absent.
struct ExportRequest {
  std::string format = "jsonl";
  bool include_events = true;
  std::optional<size_t> max_data;
  std::optional<uint64_t> since_ts;
};
// phase is an optional u8: null leaves it empty, 7 fills it, 256 is out of range.
struct LedConfig {
  uint8_t mode = 0;
  uint8_t red = 0;
  std::optional<uint8_t> phase;
};

// Names match exactly, so "Newest" is an unknown variant; a variant is read from a string or from
// a map of one key whose value is null.
const Enum<DropPolicy> kDropPolicy{{"oldest", DropPolicy::Oldest}, {"newest", DropPolicy::Newest}};

// Each field call returns the record, so calls chain, and their order fixes the array positions:
// quota_bytes, segment_bytes, drop_policy, enabled.
const Record<CacheConfig> kCacheConfig = Record<CacheConfig>("CacheConfig")
                                             .field("quota_bytes", &CacheConfig::quota_bytes)
                                             .field("segment_bytes", &CacheConfig::segment_bytes)
                                             .field("drop_policy", &CacheConfig::drop_policy, kDropPolicy)
                                             .field("enabled", &CacheConfig::enabled);

const Record<HwCondition> kHwCondition = Record<HwCondition>("HwCondition")
                                             .field("addr", &HwCondition::addr)
                                             .field("ep", &HwCondition::ep)
                                             .field("len_nz", &HwCondition::len_nz)
                                             .field("enabled", &HwCondition::enabled);

const Record<HwFilter> kHwFilter = Record<HwFilter>("HwFilter")
                                       .field("enabled", &HwFilter::enabled)
                                       .field("type_mask", &HwFilter::type_mask)
                                       .field("conditions", &HwFilter::conditions, sequence_of(kHwCondition));

// Presence::Required turns an absent member into an error; fields registered without it keep their
// current values.
const Record<IoBody> kIoBody = Record<IoBody>("IoBody").field("mask", &IoBody::mask, Presence::Required);
const Record<SpeedBody> kSpeedBody =
    Record<SpeedBody>("SpeedBody").field("speed", &SpeedBody::speed, Presence::Required);
const Record<RecoverBody> kRecoverBody = Record<RecoverBody>("RecoverBody")
                                             .field("serial", &RecoverBody::serial)
                                             .field("level", &RecoverBody::level, Presence::Required);
const Record<SwFilterBody> kSwFilterBody =
    Record<SwFilterBody>("SwFilterBody")
        .field("filter", &SwFilterBody::filter, Presence::RequiredInArray)
        .field("expr", &SwFilterBody::expr, Presence::RequiredInArray);
const Record<ProbeBody> kProbeBody =
    Record<ProbeBody>("ProbeBody").field("serial", &ProbeBody::serial).field("seconds", &ProbeBody::seconds);
const Record<ExportRequest> kExportRequest =
    Record<ExportRequest>("ExportRequest")
        .field("format", &ExportRequest::format)
        .field("include_events", &ExportRequest::include_events)
        .field("max_data", &ExportRequest::max_data, optional_of(kUsize))
        .field("since_ts", &ExportRequest::since_ts);
const Record<LedConfig> kLedConfig = Record<LedConfig>("LedConfig")
                                         .field("mode", &LedConfig::mode)
                                         .field("red", &LedConfig::red)
                                         .field("phase", &LedConfig::phase);

// Returns what() of the DecodeError, or "(decoded)" so a body that unexpectedly decodes fails the
// comparison with a readable text; a ParseError is not caught, so every body must be valid JSON.
template <typename Reader>
std::string failure_of(const Reader& reader, const std::string& body) {
  try {
    reader(parse(body));
  } catch (const DecodeError& error) {
    return error.what();
  }
  return "(decoded)";
}

TEST(JsonDecode, FailureMessages) {
  struct Row {
    const char* record;
    std::string body;
    std::string message;
  };
  // Values are described by the kind the reader gave them: "-0" and "3.0" are floating point, not
  // integers, and 18446744073709551616 became a float; strings are quoted with control characters
  // escaped; an array too long is reported by its length, one too short by the position of the
  // first required element missing.
  const Row rows[] = {
      // Scalars and how the value is described.
      {"IoBody", R"({"mask": 300})", "invalid value: integer `300`, expected u8"},
      {"IoBody", R"({"mask": 256})", "invalid value: integer `256`, expected u8"},
      {"IoBody", R"({"mask": -1})", "invalid value: integer `-1`, expected u8"},
      {"IoBody", R"({"mask": 3.0})", "invalid type: floating point `3.0`, expected u8"},
      {"IoBody", R"({"mask": -0})", "invalid type: floating point `-0.0`, expected u8"},
      {"IoBody", R"({"mask": 1.5e300})", "invalid type: floating point `1.5e300`, expected u8"},
      {"IoBody", R"({"mask": "3"})", R"(invalid type: string "3", expected u8)"},
      {"IoBody", R"({"mask": null})", "invalid type: null, expected u8"},
      {"IoBody", R"({"mask": true})", "invalid type: boolean `true`, expected u8"},
      {"IoBody", R"({"mask": [1]})", "invalid type: sequence, expected u8"},
      {"IoBody", R"({"mask": {}})", "invalid type: map, expected u8"},
      {"IoBody", R"({"mask": "a\"b\\c\u0000\t\r\n\u0001\u007f\u0085é"})",
       R"(invalid type: string "a\"b\\c\0\t\r\n\u{1}\u{7f}\u{85}é", expected u8)"},
      {"IoBody", "{}", "missing field `mask`"},
      {"IoBody", R"({"Mask": 1})", "missing field `mask`"},
      {"IoBody", "5", "invalid type: integer `5`, expected struct IoBody"},
      {"IoBody", R"("x")", R"(invalid type: string "x", expected struct IoBody)"},
      {"IoBody", "false", "invalid type: boolean `false`, expected struct IoBody"},
      {"IoBody", "null", "invalid type: null, expected struct IoBody"},
      {"IoBody", "-2.5", "invalid type: floating point `-2.5`, expected struct IoBody"},
      // Short and long arrays.
      {"SpeedBody", "[]", "invalid length 0, expected struct SpeedBody with 1 element"},
      {"SpeedBody", R"(["hs", 1])", "invalid length 2, expected fewer elements in array"},
      {"SpeedBody", R"({"speed": 5})", "invalid type: integer `5`, expected a string"},
      {"RecoverBody", "{}", "missing field `level`"},
      {"RecoverBody", "[]", "invalid length 1, expected struct RecoverBody with 2 elements"},
      {"RecoverBody", "[null]", "invalid length 1, expected struct RecoverBody with 2 elements"},
      {"RecoverBody", R"([null, 2, 3])", "invalid length 3, expected fewer elements in array"},
      {"RecoverBody", R"({"level": 1, "serial": 5})", "invalid type: integer `5`, expected a string"},
      {"SwFilterBody", "[]", "invalid length 0, expected struct SwFilterBody with 2 elements"},
      {"SwFilterBody", R"(["ep == 1"])", "invalid length 1, expected struct SwFilterBody with 2 elements"},
      // Enumerations by name.
      {"CacheConfig", R"({"drop_policy": "Newest"})", "unknown variant `Newest`, expected `oldest` or `newest`"},
      {"CacheConfig", R"({"drop_policy": null})", "invalid type: null, expected string or map"},
      {"CacheConfig", R"({"drop_policy": 1})", "invalid type: integer `1`, expected string or map"},
      {"CacheConfig", R"({"drop_policy": ["oldest"]})", "invalid type: sequence, expected string or map"},
      {"CacheConfig", R"({"drop_policy": {}})", "invalid value: map, expected map with a single key"},
      {"CacheConfig", R"({"drop_policy": {"oldest": null, "newest": null}})",
       "invalid value: map, expected map with a single key"},
      {"CacheConfig", R"({"drop_policy": {"newest": 1}})", "invalid type: integer `1`, expected unit"},
      {"CacheConfig", R"({"drop_policy": {"newest": {}}})", "invalid type: map, expected unit"},
      {"CacheConfig", R"({"drop_policy": {"Newest": 1}})", "unknown variant `Newest`, expected `oldest` or `newest`"},
      // Members in byte order: "enabled" sorts before "quota_bytes".
      {"CacheConfig", R"({"quota_bytes": "x", "enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {"CacheConfig", R"({"quota_bytes": -1})", "invalid value: integer `-1`, expected u64"},
      {"CacheConfig", R"({"quota_bytes": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"CacheConfig", R"([1, 2, "oldest", true, 5])", "invalid length 5, expected fewer elements in array"},
      {"CacheConfig", R"([1, "x"])", R"(invalid type: string "x", expected u64)"},
      // Nested records and sequences.
      {"HwFilter", R"({"conditions": {}})", "invalid type: map, expected a sequence"},
      {"HwFilter", R"({"conditions": null})", "invalid type: null, expected a sequence"},
      {"HwFilter", R"({"conditions": [7]})", "invalid type: integer `7`, expected struct HwCondition"},
      {"HwFilter", R"({"conditions": [{"addr": 5}, {"ep": 300}]})", "invalid value: integer `300`, expected u8"},
      {"HwFilter", R"({"conditions": [[1, 2, false, true, 0]]})", "invalid length 5, expected fewer elements in array"},
      {"ProbeBody", R"({"seconds": "10"})", R"(invalid type: string "10", expected f64)"},
      {"ProbeBody", R"({"seconds": false})", "invalid type: boolean `false`, expected f64"},
      {"ExportRequest", R"({"max_data": -5})", "invalid value: integer `-5`, expected usize"},
      {"ExportRequest", R"({"max_data": 1.0})", "invalid type: floating point `1.0`, expected usize"},
      {"ExportRequest", R"({"since_ts": -1})", "invalid value: integer `-1`, expected u64"},
      {"ExportRequest", R"({"format": null})", "invalid type: null, expected a string"},
      {"ExportRequest", R"({"include_events": null})", "invalid type: null, expected a boolean"},
      {"ExportRequest", "[\"raw\", true, null, null, 1]", "invalid length 5, expected fewer elements in array"},
      {"LedConfig", R"({"phase": 256})", "invalid value: integer `256`, expected u8"},
  };
  // The record name picks the reader; a name matching none leaves message empty, which fails the
  // comparison.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.record) + " " + row.body);
    const std::string record = row.record;
    std::string message;
    if (record == "IoBody") message = failure_of(kIoBody, row.body);
    if (record == "SpeedBody") message = failure_of(kSpeedBody, row.body);
    if (record == "RecoverBody") message = failure_of(kRecoverBody, row.body);
    if (record == "SwFilterBody") message = failure_of(kSwFilterBody, row.body);
    if (record == "CacheConfig") message = failure_of(kCacheConfig, row.body);
    if (record == "HwFilter") message = failure_of(kHwFilter, row.body);
    if (record == "ProbeBody") message = failure_of(kProbeBody, row.body);
    if (record == "ExportRequest") message = failure_of(kExportRequest, row.body);
    if (record == "LedConfig") message = failure_of(kLedConfig, row.body);
    EXPECT_EQ(message, row.message);
  }
}

TEST(JsonDecode, ObjectForm) {
  // An empty object leaves every initializer in place.
  const CacheConfig defaults = kCacheConfig(parse("{}"));
  EXPECT_EQ(defaults.quota_bytes, 53687091200u);
  EXPECT_EQ(defaults.segment_bytes, 67108864u);
  EXPECT_EQ(defaults.drop_policy, DropPolicy::Oldest);
  EXPECT_TRUE(defaults.enabled);

  // Unknown members are skipped whatever they hold; a repeated key has its last value.
  const CacheConfig config =
      kCacheConfig(parse(R"({"foo": [1, {"x": null}], "Enabled": 3, "enabled": false, "quota_bytes": 1,
                            "quota_bytes": 18446744073709551615, "drop_policy": {"newest": null}})"));
  // "Enabled" differs in case, so it is skipped as unknown rather than rejected for holding 3; of
  // the two quota_bytes the last, the u64 maximum, wins, and segment_bytes keeps its default.
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.quota_bytes, 18446744073709551615u);
  EXPECT_EQ(config.segment_bytes, 67108864u);
  EXPECT_EQ(config.drop_policy, DropPolicy::Newest);
  // The plain string form of a variant decodes the same as the one-key map form.
  EXPECT_EQ(kCacheConfig(parse(R"({"drop_policy": "newest"})")).drop_policy, DropPolicy::Newest);

  EXPECT_EQ(kIoBody(parse(R"({"mask": 255})")).mask, 255);
  // The repeated member keeps its last value, 2.
  EXPECT_EQ(kIoBody(parse(R"({"mask": 1, "mask": 2})")).mask, 2);
  // Values built in code hold non-negative numbers as signed integers.
  EXPECT_EQ(kIoBody(nlohmann::json{{"mask", 7}}).mask, 7);

  // format and include_events keep their initializers and max_data stays empty when absent.
  const ExportRequest request = kExportRequest(parse("{}"));
  EXPECT_EQ(request.format, "jsonl");
  EXPECT_TRUE(request.include_events);
  EXPECT_FALSE(request.max_data.has_value());
  // "RAW" is stored as given; decoding does not check what format holds.
  EXPECT_EQ(kExportRequest(parse(R"({"max_data": 4096, "format": "RAW"})")).max_data, 4096u);
  EXPECT_EQ(kExportRequest(parse(R"({"format": "RAW"})")).format, "RAW");

  // null for an optional field gives an empty optional, not an error.
  const LedConfig no_phase = kLedConfig(parse(R"({"phase": null})"));
  EXPECT_FALSE(no_phase.phase.has_value());
  EXPECT_EQ(kLedConfig(parse(R"({"phase": 7})")).phase, std::optional<uint8_t>(7));

  // An integer, even a negative one, is accepted for f64 and converted; no range is enforced.
  EXPECT_EQ(kProbeBody(parse(R"({"seconds": 10})")).seconds, std::optional<double>(10.0));
  EXPECT_EQ(kProbeBody(parse(R"({"seconds": -1})")).seconds, std::optional<double>(-1.0));
  EXPECT_EQ(kProbeBody(parse(R"({"seconds": 2.5, "serial": "ZUB0001"})")).serial, "ZUB0001");

  // Both RequiredInArray fields may be absent from an object.
  const SwFilterBody none = kSwFilterBody(parse("{}"));
  EXPECT_FALSE(none.filter.has_value());
  EXPECT_FALSE(none.expr.has_value());
}

TEST(JsonDecode, ArrayForm) {
  // Positions follow registration order, and fields past the end of the array keep their defaults.
  const CacheConfig config = kCacheConfig(parse("[1048576]"));
  EXPECT_EQ(config.quota_bytes, 1048576u);
  EXPECT_EQ(config.segment_bytes, 67108864u);
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(kCacheConfig(parse("[]")).quota_bytes, 53687091200u);
  // The third element is drop_policy, given in its one-key map form.
  EXPECT_EQ(kCacheConfig(parse(R"([1, 2, {"newest": null}, false])")).drop_policy, DropPolicy::Newest);

  EXPECT_EQ(kSpeedBody(parse(R"(["hs"])")).speed, "hs");
  // null at position 0 leaves the optional serial empty; the required level at position 1 is
  // present.
  const RecoverBody recover = kRecoverBody(parse("[null, 2]"));
  EXPECT_FALSE(recover.serial.has_value());
  EXPECT_EQ(recover.level, 2);
  const SwFilterBody filter = kSwFilterBody(parse("[null, null]"));
  EXPECT_FALSE(filter.filter.has_value());
  EXPECT_FALSE(filter.expr.has_value());
  EXPECT_FALSE(kProbeBody(parse("[]")).seconds.has_value());

  // phase, at position 2, is past the end, so the optional stays empty.
  const LedConfig led = kLedConfig(parse("[1, 2]"));
  EXPECT_EQ(led.mode, 1);
  EXPECT_EQ(led.red, 2);
  EXPECT_FALSE(led.phase.has_value());

  // Elements of the conditions sequence may mix array and object forms; the empty array decodes to
  // a default HwCondition, so its addr is 0.
  const HwFilter hw = kHwFilter(parse(R"([true, 3, [[5, 1], {"addr": 9, "enabled": true}, []]])"));
  EXPECT_TRUE(hw.enabled);
  EXPECT_EQ(hw.type_mask, 3);
  ASSERT_EQ(hw.conditions.size(), 3u);
  EXPECT_EQ(hw.conditions[0].addr, 5);
  EXPECT_EQ(hw.conditions[0].ep, 1);
  EXPECT_FALSE(hw.conditions[0].enabled);
  EXPECT_EQ(hw.conditions[1].addr, 9);
  EXPECT_TRUE(hw.conditions[1].enabled);
  EXPECT_EQ(hw.conditions[2].addr, 0);
  EXPECT_EQ(kHwFilter(parse(R"({"conditions": [{"addr": 5}]})")).conditions.at(0).addr, 5);
}

TEST(JsonDecode, CustomFieldsAndCallerDefaults) {
  struct Window {
    uint64_t before_us = 0;
    uint64_t after_us = 0;
  };
  // One member filling two fields, through a setter of its own.
  const auto window = Record<Window>("Window").field("span_us", [](const nlohmann::json& value, Window& out) {
    // kU64 serves as a value reader here; the setter gets the member's value and the record being
    // filled, so one member can set any number of fields.
    out.before_us = out.after_us = kU64(value);
  });
  const Window read = window(parse(R"({"span_us": 40})"));
  EXPECT_EQ(read.before_us, 40u);
  EXPECT_EQ(read.after_us, 40u);

  // decode_into starts from the caller's object instead of the initializers.
  IoBody current{9};
  const auto optional_mask = Record<IoBody>("IoBody").field("mask", &IoBody::mask);
  // mask is not Required in this record, so "{}" leaves the 9 in place.
  optional_mask.decode_into(parse("{}"), current);
  EXPECT_EQ(current.mask, 9);
}

TEST(JsonDecode, Descriptions) {
  // Integers at both ends of the 64-bit ranges print exactly.
  EXPECT_EQ(describe(parse("18446744073709551615")), "integer `18446744073709551615`");
  EXPECT_EQ(describe(parse("-9223372036854775808")), "integer `-9223372036854775808`");
  // Floats print in a short form, "1e-7", without padding digits.
  EXPECT_EQ(describe(parse("1e-7")), "floating point `1e-7`");
  EXPECT_EQ(describe(parse("\"\"")), "string \"\"");
  EXPECT_EQ(quote_for_message("\x1b[0m\xc2\x9f\xe2\x80\x94\xff"), "\"\\u{1b}[0m\\u{9f}\xe2\x80\x94\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace zub::json
