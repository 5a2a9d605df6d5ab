// Checks of the capture settings: cache limits, hardware filter, speed names.
#include "config/capture_config.hpp"

#include <array>
#include <string>

#include "base/ascii.hpp"
#include "base/core_error.hpp"

namespace zub::config {

namespace {
// Lower bounds checked by validate_cache_limits; the only upper bound is that a segment may not
// exceed the quota.
constexpr uint64_t kMinQuotaBytes = 1'048'576;    // 1 MiB
constexpr uint64_t kMinSegmentBytes = 4'194'304;  // 4 MiB

struct SpeedName {
  std::string_view name;
  uint8_t code;
};

// Matched by exact equality after lowercasing, so every name here must stay lowercase; "480", "12"
// and "1.5" pass through ascii_lower unchanged.
constexpr std::array<SpeedName, 12> kSpeedNames{{
    {"hs", 0},     {"high", 0},  {"480", 0},  // high speed
    {"fs", 1},     {"full", 1},  {"12", 1},   // full speed
    {"ls", 2},     {"low", 2},   {"1.5", 2},  // low speed
    {"fs_pre", 3}, {"fspre", 3}, {"pre", 3},  // full speed with PRE
}};

// Throws instead of returning, so validate_hw_filter stops at its first failing check.
[[noreturn]] void fail_config(const char* message) { throw base::CoreError(base::ErrorKind::Config, message); }

}  // namespace

// Example: quota 2 MiB with segment 4 MiB passes the first two checks and fails the third; a 512
// KiB quota fails the first whatever the segment.
void validate_cache_limits(uint64_t quota_bytes, uint64_t segment_bytes) {
  using base::CoreError;
  using base::ErrorKind;
  if (quota_bytes < kMinQuotaBytes) throw CoreError(ErrorKind::Config, "cache quota must be at least 1 MiB");
  if (segment_bytes < kMinSegmentBytes) {
    throw CoreError(ErrorKind::Config, "cache segment must be at least 4 MiB");
  }
  if (segment_bytes > quota_bytes) {
    throw CoreError(ErrorKind::Config, "cache segment must not exceed the cache quota");
  }
}

void validate_hw_filter(const HwFilter& filter) {
  if (filter.conditions.size() > kMaxHwConditions) fail_config("at most 8 hardware filter conditions");
  if (filter.resp_mask >= 0x80) fail_config("response mask is 7 bits");
  if (filter.stat_mask >= 4) fail_config("status mask is 2 bits");
  // Runs only after the count check has passed; the enable flags are not consulted, so a disabled
  // condition with addr 200 still fails.
  for (const HwCondition& condition : filter.conditions) {
    if (condition.addr >= 128) fail_config("filter address must be 0..127");
    if (condition.ep >= 16) fail_config("filter endpoint must be 0..15");
  }
}

// "FS" lowers to "fs" and gives 1; " fs" matches no entry because nothing is trimmed, and gives
// kUnknownSpeedCode.
uint8_t parse_speed(std::string_view text) {
  if (text.empty()) return kUnknownSpeedCode;
  const std::string lower = base::ascii_lower(text);
  for (const SpeedName& entry : kSpeedNames) {
    if (entry.name == lower) return entry.code;
  }
  return kUnknownSpeedCode;
}

// "Auto" and "AUTO" are true; "auto " is false.
bool is_auto_speed(std::string_view text) { return base::iequals_ascii(text, "auto"); }

}  // namespace zub::config
