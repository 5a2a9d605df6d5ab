// JSON forms of the capture settings, both ways: one field table per type for reading, and
// the writers for replies (sorted keys), request bodies and config.json (declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/capture_config.hpp"
#include "json/decode.hpp"

namespace zub::config {

// ---- Reading. A structure reads from an object (keys in any order, unknown keys skipped,
// missing keys left at their defaults) or from an array (fields in declaration order, a short
// array leaving the rest at their defaults). Values are never clamped or converted; the checks
// of capture_config.hpp are the caller's. The tables are built once and shared by all threads;
// readers throw json::DecodeError.

const json::Record<CacheConfig>& cache_config_record();
const json::Record<HwCondition>& hw_condition_record();
const json::Record<HwFilter>& hw_filter_record();
const json::Record<LedConfig>& led_config_record();
const json::Record<CaptureConfig>& capture_config_record();

// "oldest" or "newest", or {"oldest": null} / {"newest": null}; another name fails with
// "unknown variant `{}`, expected `oldest` or `newest`".
DropPolicy read_drop_policy(const nlohmann::json& value);

// A CaptureConfig from the whole text of config.json: one JSON value and nothing after it but
// white space, nested at most 128 levels, no key twice in an object ("duplicate field `{}`").
// Throws CoreError (Config) with the reader's message.
CaptureConfig capture_config_from_text(std::string_view text);

// A CacheConfig from a parsed value (the "cache" member of a service reply). An array longer
// than four fails with "invalid length {}, expected fewer elements in array"; null and other
// non-structures with "invalid type: {}, expected struct CacheConfig".
// Throws CoreError (Config) whose message is the reader's.
CacheConfig cache_config_from_json(const nlohmann::json& value);

// ---- Writing: every field present, absent optional values as null, keys in ascending order.

// "oldest" or "newest".
std::string_view drop_policy_name(DropPolicy policy);

nlohmann::json cache_config_json(const CacheConfig& cache);
nlohmann::json hw_filter_json(const HwFilter& filter);
nlohmann::json led_config_json(const LedConfig& led);
nlohmann::json capture_config_json(const CaptureConfig& config);

// Sets `key` of `object` to the number, or to null when absent; an existing member is replaced.
// Requires: `object` is an object (or null, which becomes one).
void put_optional_u8(nlohmann::json& object, const std::string& key, std::optional<uint8_t> value);

// The text config.json holds: the object form in declaration order, two spaces per level, no
// line break after the closing brace.
std::string config_file_text(const CaptureConfig& config);

}  // namespace zub::config
