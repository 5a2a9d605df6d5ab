// Loading, repairing and saving config.json, and the shared record's copy numbering.
#include "config/config_store.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <string>

#include "base/core_error.hpp"
#include "config/config_json.hpp"
#include "platform/atomic_file.hpp"

namespace zub::config {

namespace {

// The whole file, or none when it cannot be opened or read (a folder reads as nothing and then
// fails to parse like an empty file).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(file.gcount()));
  }
  if (file.bad()) return std::nullopt;
  return text;
}

}  // namespace

void normalise_config(CaptureConfig& config) {
  try {
    validate_cache_limits(config.cache.quota_bytes, config.cache.segment_bytes);
  } catch (const base::CoreError&) {
    config.cache = CacheConfig{};
  }
  if (!is_auto_speed(config.speed) && parse_speed(config.speed) == kUnknownSpeedCode) config.speed = "auto";
  try {
    validate_hw_filter(config.hw_filter);
  } catch (const base::CoreError&) {
    config.hw_filter = HwFilter{};
  }
  if (config.io_mask >= 4) config.io_mask = 0;
  config.live_buffer_bytes = std::clamp(config.live_buffer_bytes, kMinLiveBufferBytes, kMaxLiveBufferBytes);
}

CaptureConfig load_config(const std::filesystem::path& data_dir) {
  CaptureConfig config;
  if (const std::optional<std::string> text = read_whole_file(data_dir / kConfigFileName)) {
    try {
      config = capture_config_from_text(*text);
    } catch (const base::CoreError&) {
      // Nothing of a file that does not read survives, not even the fields before the fault.
      config = CaptureConfig{};
    }
  }
  normalise_config(config);
  return config;
}

void save_config(const std::filesystem::path& data_dir, ConfigStore& store) {
  CaptureConfig copy;
  uint64_t number = 0;
  {
    std::lock_guard lock(store.mutex_);
    copy = clone_capture_config(store.config_);
    number = ++store.copies_taken_;
  }
  const std::string text = config_file_text(copy);

  std::lock_guard save_lock(store.save_mutex_);
  // A later copy already reached the disk (or tried to): writing this one would roll it back.
  if (number <= store.last_saved_copy_) return;
  store.last_saved_copy_ = number;
  try {
    platform::write_file_atomically(data_dir / kConfigFileName, text);
  } catch (const std::exception&) {
    // The setting stays in force in memory until the service stops; there is no one to tell.
  }
}

}  // namespace zub::config
