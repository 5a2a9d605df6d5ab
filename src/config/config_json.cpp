// JSON forms of the capture settings: the field tables and the writers over one builder, so
// replies (sorted keys) and config.json (declaration order) cannot drift apart.
#include "config/config_json.hpp"

#include "base/core_error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zub::config {

namespace {

using json::Record;

// Built once on first use as a function-local static. Used only for reading; output names come
// from drop_policy_name, so a new DropPolicy value needs an entry in both places.
const json::Enum<DropPolicy>& drop_policy_enum() {
  static const json::Enum<DropPolicy> kEnum{{"oldest", DropPolicy::Oldest}, {"newest", DropPolicy::Newest}};
  return kEnum;
}

// Members are added in declaration order: an ordered_json keeps it, a json sorts the keys.
template <typename Json>
void put_optional(Json& object, const std::string& key, const std::optional<uint8_t>& value) {
  // An empty optional is written as JSON null rather than left out, so the key is present in every
  // output and the file keeps the same set of keys.
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

// Same rule for strings: last_serial and sw_filter appear as null when unset.
template <typename Json>
void put_optional(Json& object, const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    object[key] = *value;
  } else {
    object[key] = nullptr;
  }
}

// Every builder takes the JSON type as a parameter: with ordered_json the keys keep the order of
// these assignments, which follows the matching Record's field order; with nlohmann::json they
// come out sorted. Both writers share these builders, so a field added here reaches replies and
// config.json alike.
template <typename Json>
Json build_cache(const CacheConfig& cache) {
  Json out = Json::object();
  out["quota_bytes"] = cache.quota_bytes;
  out["segment_bytes"] = cache.segment_bytes;
  out["drop_policy"] = std::string(drop_policy_name(cache.drop_policy));
  out["enabled"] = cache.enabled;
  return out;
}

template <typename Json>
Json build_condition(const HwCondition& condition) {
  Json out = Json::object();
  out["addr"] = condition.addr;
  out["ep"] = condition.ep;
  out["len_nz"] = condition.len_nz;
  out["addr_en"] = condition.addr_en;
  out["ep_en"] = condition.ep_en;
  out["len_en"] = condition.len_en;
  out["enabled"] = condition.enabled;
  return out;
}

template <typename Json>
Json build_hw_filter(const HwFilter& filter) {
  Json out = Json::object();
  out["enabled"] = filter.enabled;
  out["keep_matching"] = filter.keep_matching;
  out["type_mask"] = filter.type_mask;
  out["resp_mask"] = filter.resp_mask;
  out["stat_mask"] = filter.stat_mask;
  // Starts from an explicit array, so an empty condition list is written as [] rather than null.
  Json conditions = Json::array();
  for (const HwCondition& condition : filter.conditions) conditions.push_back(build_condition<Json>(condition));
  out["conditions"] = std::move(conditions);
  return out;
}

template <typename Json>
Json build_led(const LedConfig& led) {
  Json out = Json::object();
  out["mode"] = led.mode;
  out["red"] = led.red;
  out["green"] = led.green;
  out["red_pattern"] = led.red_pattern;
  out["green_pattern"] = led.green_pattern;
  out["period_ms"] = led.period_ms;
  put_optional(out, "phase", led.phase);
  return out;
}

// Passes the same Json type to every nested builder, so the whole tree uses one key order.
template <typename Json>
Json build_capture_config(const CaptureConfig& config) {
  Json out = Json::object();
  out["cache"] = build_cache<Json>(config.cache);
  out["speed"] = config.speed;
  out["hw_filter"] = build_hw_filter<Json>(config.hw_filter);
  out["led"] = build_led<Json>(config.led);
  out["io_mask"] = config.io_mask;
  put_optional(out, "last_serial", config.last_serial);
  put_optional(out, "sw_filter", config.sw_filter);
  out["live_buffer_bytes"] = config.live_buffer_bytes;
  return out;
}

// Converts a reader failure into a Config CoreError carrying the reader's message unchanged.
[[noreturn]] void fail_read(const std::exception& error) {
  throw base::CoreError(base::ErrorKind::Config, error.what());
}

}  // namespace

// Each field binds a JSON key to a member for decoding; drop_policy decodes through
// read_drop_policy, nested members through their own Record. Built once as function-local statics.
const Record<CacheConfig>& cache_config_record() {
  static const Record<CacheConfig> kRecord = Record<CacheConfig>("CacheConfig")
                                                 .field("quota_bytes", &CacheConfig::quota_bytes)
                                                 .field("segment_bytes", &CacheConfig::segment_bytes)
                                                 .field("drop_policy", &CacheConfig::drop_policy, read_drop_policy)
                                                 .field("enabled", &CacheConfig::enabled);
  return kRecord;
}

const Record<HwCondition>& hw_condition_record() {
  static const Record<HwCondition> kRecord = Record<HwCondition>("HwCondition")
                                                 .field("addr", &HwCondition::addr)
                                                 .field("ep", &HwCondition::ep)
                                                 .field("len_nz", &HwCondition::len_nz)
                                                 .field("addr_en", &HwCondition::addr_en)
                                                 .field("ep_en", &HwCondition::ep_en)
                                                 .field("len_en", &HwCondition::len_en)
                                                 .field("enabled", &HwCondition::enabled);
  return kRecord;
}

// conditions decodes element by element through sequence_of over the condition record, giving a
// HwCondition per array entry.
const Record<HwFilter>& hw_filter_record() {
  static const Record<HwFilter> kRecord =
      Record<HwFilter>("HwFilter")
          .field("enabled", &HwFilter::enabled)
          .field("keep_matching", &HwFilter::keep_matching)
          .field("type_mask", &HwFilter::type_mask)
          .field("resp_mask", &HwFilter::resp_mask)
          .field("stat_mask", &HwFilter::stat_mask)
          .field("conditions", &HwFilter::conditions, json::sequence_of(hw_condition_record()));
  return kRecord;
}

const Record<LedConfig>& led_config_record() {
  static const Record<LedConfig> kRecord = Record<LedConfig>("LedConfig")
                                               .field("mode", &LedConfig::mode)
                                               .field("red", &LedConfig::red)
                                               .field("green", &LedConfig::green)
                                               .field("red_pattern", &LedConfig::red_pattern)
                                               .field("green_pattern", &LedConfig::green_pattern)
                                               .field("period_ms", &LedConfig::period_ms)
                                               .field("phase", &LedConfig::phase);
  return kRecord;
}

// The decoding counterpart of build_capture_config: the same keys in the same order, nested
// records for cache, hw_filter and led.
const Record<CaptureConfig>& capture_config_record() {
  static const Record<CaptureConfig> kRecord = Record<CaptureConfig>("CaptureConfig")
                                                   .field("cache", &CaptureConfig::cache, cache_config_record())
                                                   .field("speed", &CaptureConfig::speed)
                                                   .field("hw_filter", &CaptureConfig::hw_filter, hw_filter_record())
                                                   .field("led", &CaptureConfig::led, led_config_record())
                                                   .field("io_mask", &CaptureConfig::io_mask)
                                                   .field("last_serial", &CaptureConfig::last_serial)
                                                   .field("sw_filter", &CaptureConfig::sw_filter)
                                                   .field("live_buffer_bytes", &CaptureConfig::live_buffer_bytes);
  return kRecord;
}

// Reading and writing use separate tables: drop_policy_enum here, drop_policy_name for output.
DropPolicy read_drop_policy(const nlohmann::json& value) { return drop_policy_enum()(value); }

// Duplicate keys are refused at parse time; both parse and decode failures leave as a Config
// CoreError. Value ranges are not checked here: validate_cache_limits and validate_hw_filter are
// separate calls.
CaptureConfig capture_config_from_text(std::string_view text) {
  try {
    return capture_config_record()(json::parse(text, json::DuplicateKeys::Reject));
  } catch (const json::ParseError& error) {
    fail_read(error);
  } catch (const json::DecodeError& error) {
    fail_read(error);
  }
}

// The value is already parsed, so only decode failures are converted to a Config CoreError.
CacheConfig cache_config_from_json(const nlohmann::json& value) {
  try {
    return cache_config_record()(value);
  } catch (const json::DecodeError& error) {
    fail_read(error);
  }
}

// Every value other than Newest is named "oldest".
std::string_view drop_policy_name(DropPolicy policy) { return policy == DropPolicy::Newest ? "newest" : "oldest"; }

// Sorted-key form for replies; config_file_text builds the same tree in declaration order.
nlohmann::json cache_config_json(const CacheConfig& cache) { return build_cache<nlohmann::json>(cache); }

nlohmann::json hw_filter_json(const HwFilter& filter) { return build_hw_filter<nlohmann::json>(filter); }

nlohmann::json led_config_json(const LedConfig& led) { return build_led<nlohmann::json>(led); }

nlohmann::json capture_config_json(const CaptureConfig& config) {
  return build_capture_config<nlohmann::json>(config);
}

// Exposes the uint8_t overload for plain nlohmann::json only, with the same null-for-empty rule
// the builders use.
void put_optional_u8(nlohmann::json& object, const std::string& key, std::optional<uint8_t> value) {
  put_optional(object, key, value);
}

// ordered_json keeps the field order of CaptureConfig, and the indented layout suits a file people
// read; capture_config_json gives the same values with sorted keys.
std::string config_file_text(const CaptureConfig& config) {
  return json::write(build_capture_config<nlohmann::ordered_json>(config), json::Layout::Indented);
}

}  // namespace zub::config
