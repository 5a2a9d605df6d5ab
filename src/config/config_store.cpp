// Loading, repairing and saving config.json, and the shared record's copy numbering.
#include "config/config_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>

#include "base/core_error.hpp"
#include "config/config_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/held_folder.hpp"

namespace zub::config {

namespace {

// The whole file, or none when it cannot be opened or read (a folder among them).
std::optional<std::string> read_whole_file(const platform::HeldFolder& folder, const char* name) {
  const platform::UniqueFd fd = folder.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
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

CaptureConfig load_config(const platform::HeldFolder& data_dir) {
  CaptureConfig config;
  if (const std::optional<std::string> text = read_whole_file(data_dir, kConfigFileName)) {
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

std::optional<std::string> save_config(const platform::HeldFolder& data_dir, ConfigStore& store) {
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
  // That copy holds this one's change too, so its outcome is this one's.
  if (number <= store.last_saved_copy_) return store.last_save_failure_;
  store.last_saved_copy_ = number;
  try {
    platform::write_file_atomically(data_dir, kConfigFileName, text);
    store.last_save_failure_.reset();
  } catch (const base::CoreError& error) {
    store.last_save_failure_ = error.message();
  } catch (const std::exception& error) {
    store.last_save_failure_ = "cannot write " + data_dir.path_of(kConfigFileName).string() + ": " + error.what();
  }
  return store.last_save_failure_;
}

void note_save_failure(nlohmann::json& reply, const std::optional<std::string>& failure) {
  if (failure) reply["not_saved"] = *failure;
}

}  // namespace zub::config
