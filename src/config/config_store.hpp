// config.json: loading with repair at engine start, and the engine's one shared CaptureConfig
// with its saving after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/capture_config.hpp"
#include "filter/filter_choice.hpp"

namespace zub::platform {
class HeldFolder;
}

namespace zub::config {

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
CaptureConfig load_config(const platform::HeldFolder& data_dir);

// The shared CaptureConfig behind its mutex. Users copy what they need under the lock and work
// on the copy after releasing it; the save lock is never held together with the record's.
// The saved software filter is kept compiled beside it, compiled once whenever it is set.
class ConfigStore {
 public:
  explicit ConfigStore(CaptureConfig initial = {})
      : config_(std::move(initial)),
        saved_filter_(std::make_shared<const filter::SavedFilter>(filter::compile_saved_filter(config_.sw_filter))) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  CaptureConfig snapshot() const {
    std::lock_guard lock(mutex_);
    return clone_capture_config(config_);
  }

  // The saved software filter as compiled when it was set: the same object until it changes.
  std::shared_ptr<const filter::SavedFilter> saved_filter() const {
    std::lock_guard lock(mutex_);
    return saved_filter_;
  }

  // Sets `sw_filter`, with `compiled` made from that text; call save_config after.
  void set_software_filter(std::optional<std::string> text, filter::SavedFilter compiled) {
    auto saved = std::make_shared<const filter::SavedFilter>(std::move(compiled));
    std::lock_guard lock(mutex_);
    config_.sw_filter = std::move(text);
    saved_filter_ = std::move(saved);
  }

  // Runs `change(CaptureConfig&)` under the lock and returns its result; call save_config after.
  // A change of `sw_filter` here (rather than through set_software_filter) compiles it anew.
  template <typename Change>
  auto update(Change&& change) -> std::invoke_result_t<Change&, CaptureConfig&> {
    using Result = std::invoke_result_t<Change&, CaptureConfig&>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<Result>) {
      change(config_);
      follow_sw_filter_locked();
    } else {
      Result result = change(config_);
      follow_sw_filter_locked();
      return result;
    }
  }

 private:
  friend std::optional<std::string> save_config(const platform::HeldFolder& data_dir, ConfigStore& store);

  // Requires: mutex_ held.
  void follow_sw_filter_locked() {
    if (config_.sw_filter != saved_filter_->text) {
      saved_filter_ = std::make_shared<const filter::SavedFilter>(filter::compile_saved_filter(config_.sw_filter));
    }
  }

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  CaptureConfig config_;
  std::shared_ptr<const filter::SavedFilter> saved_filter_;  // compiled from config_.sw_filter
  uint64_t copies_taken_ = 0;  // numbers each save's copy: a higher number is a newer copy

  // Guarded by save_mutex_.
  std::mutex save_mutex_;
  uint64_t last_saved_copy_ = 0;
  std::optional<std::string> last_save_failure_;  // of the save of last_saved_copy_
};

// Writes a copy of the record to `data_dir`/config.json in its file layout, whole: a temporary
// file (0600), flushed and renamed into place, so the file always holds one complete document.
// Overlapping saves end with the newest copy on disk: a save whose copy is older than one
// already written (or tried) skips its write and answers as that newer save did. A failed
// write is not retried: the record in memory stays in force until the service stops. Returns
// why the file could not be written ("cannot write {path}: {reason}"), nothing once it was.
std::optional<std::string> save_config(const platform::HeldFolder& data_dir, ConfigStore& store);

// The member of a reply of an operation that saved and could not: "not_saved" with `failure`.
// Nothing when it saved.
void note_save_failure(nlohmann::json& reply, const std::optional<std::string>& failure);

}  // namespace zub::config
