// config.json: loading with repair at engine start, and the engine's one shared CaptureConfig
// with its saving after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "capture/capture_config.hpp"

namespace zub::capture {

inline constexpr const char* kConfigFileName = "config.json";

// Bounds of the live ring's capacity after loading.
inline constexpr uint64_t kMinLiveBufferBytes = 4'194'304;    // 4 MiB
inline constexpr uint64_t kMaxLiveBufferBytes = 536'870'912;  // 512 MiB

// Repairs what the checks refuse, in this order: cache limits (the whole cache section to its
// defaults), an unknown speed ("auto"; a known name or "auto" stays as written, letter case
// included), an invalid hardware filter (the default filter), an IO mask of 4 or more (0), the
// live ring's capacity (into 4 MiB..512 MiB). The LED settings and the texts stay as they are.
void normalise_config(CaptureConfig& config);

// The configuration in `data_dir`/config.json, repaired. Never fails: a missing, unreadable or
// malformed file (wrong types, a key given twice, too many array elements, text after the
// value, an empty file, a byte-order mark) gives the defaults, silently. Writes nothing.
CaptureConfig load_config(const std::filesystem::path& data_dir);

// The shared CaptureConfig behind its mutex. Users copy what they need under the lock and work
// on the copy after releasing it; the save lock is never held together with the record's.
class ConfigStore {
 public:
  explicit ConfigStore(CaptureConfig initial = {}) : config_(std::move(initial)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  CaptureConfig snapshot() const {
    std::lock_guard lock(mutex_);
    return clone_capture_config(config_);
  }

  // Runs `change(CaptureConfig&)` under the lock and returns its result; call save_config after.
  template <typename Change>
  auto update(Change&& change) -> std::invoke_result_t<Change&, CaptureConfig&> {
    std::lock_guard lock(mutex_);
    return change(config_);
  }

 private:
  friend void save_config(const std::filesystem::path& data_dir, ConfigStore& store);

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  CaptureConfig config_;
  uint64_t copies_taken_ = 0;  // numbers each save's copy: a higher number is a newer copy

  // Guarded by save_mutex_.
  std::mutex save_mutex_;
  uint64_t last_saved_copy_ = 0;
};

// Writes a copy of the record to `data_dir`/config.json in its file layout, whole: a temporary
// file (0600), flushed and renamed into place, so the file always holds one complete document.
// Overlapping saves end with the newest copy on disk: a save whose copy is older than one
// already written (or tried) skips its write. A failed write is dropped without a word: the record in
// memory stays in force until the service stops.
void save_config(const std::filesystem::path& data_dir, ConfigStore& store);

}  // namespace zub::capture
