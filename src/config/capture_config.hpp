// The capture engine's persisted settings: cache, speed, hardware filter, LED, IO mask, the
// board last used, the saved software filter and the live ring's capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::config {

enum class DropPolicy : uint8_t {
  Oldest = 0,  // room is made by deleting the oldest segments
  Newest = 1,  // new data is refused once the quota is full
};

struct CacheConfig {
  uint64_t quota_bytes = 53'687'091'200;  // 50 GiB
  uint64_t segment_bytes = 67'108'864;    // 64 MiB
  DropPolicy drop_policy = DropPolicy::Oldest;
  bool enabled = true;
};

struct HwCondition {
  uint8_t addr = 0;
  uint8_t ep = 0;
  bool len_nz = false;
  bool addr_en = false;
  bool ep_en = false;
  bool len_en = false;
  bool enabled = false;
};

struct HwFilter {
  bool enabled = false;
  bool keep_matching = true;
  uint8_t type_mask = 0xFF;
  uint8_t resp_mask = 0x7F;
  uint8_t stat_mask = 3;
  std::vector<HwCondition> conditions;
};

struct LedConfig {
  uint8_t mode = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t red_pattern = 0;
  uint8_t green_pattern = 0;
  uint8_t period_ms = 0;
  std::optional<uint8_t> phase;
};

struct CaptureConfig {
  CacheConfig cache;
  std::string speed = "auto";
  HwFilter hw_filter;
  LedConfig led;
  uint8_t io_mask = 0;
  std::optional<std::string> last_serial;
  std::optional<std::string> sw_filter;
  uint64_t live_buffer_bytes = 67'108'864;  // 64 MiB
};

// CoreError (Config) "cache quota must be at least 1 MiB", "cache segment must be at least
// 4 MiB" or "cache segment must not exceed the cache quota", checked in that order.
void validate_cache_limits(uint64_t quota_bytes, uint64_t segment_bytes);

// The board takes at most this many filter conditions.
inline constexpr size_t kMaxHwConditions = 8;

// CoreError (Config), the first failing check deciding: "at most 8 hardware filter conditions",
// "response mask is 7 bits", "status mask is 2 bits", then per condition in list order "filter
// address must be 0..127" or "filter endpoint must be 0..15". A disabled filter is checked too.
void validate_hw_filter(const HwFilter& filter);

// Speed codes 0..3 (high, full, low, full with PRE); 4 is an unknown speed text.
inline constexpr uint8_t kSpeedCodeCount = 4;
inline constexpr uint8_t kUnknownSpeedCode = 4;

// The code of a speed name: 0 for "hs", "high", "480"; 1 for "fs", "full", "12"; 2 for "ls",
// "low", "1.5"; 3 for "fs_pre", "fspre", "pre"; kUnknownSpeedCode for anything else. ASCII
// letter case is ignored, nothing is trimmed. "auto" is not a speed here: callers test for it
// with is_auto_speed first.
uint8_t parse_speed(std::string_view text);

// "auto" in any ASCII letter case: the board chooses the speed.
bool is_auto_speed(std::string_view text);

// A deep copy; the shared record is copied under its lock and the copy used after releasing it.
inline CaptureConfig clone_capture_config(const CaptureConfig& config) { return config; }

}  // namespace zub::config
