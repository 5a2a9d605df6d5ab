// The segment cache: opening and adopting the folder, settings, state and status.
#include "store/segment_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>  // fstatat
#include <unistd.h>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace zub::store {

namespace {

using base::CoreError;
using base::ErrorKind;

uint64_t saturating_sum(uint64_t a, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

const char* drop_policy_text(config::DropPolicy policy) {
  return policy == config::DropPolicy::Newest ? "newest" : "oldest";
}

CoreError errno_error(int error) { return CoreError::io(std::error_code(error, std::system_category())); }

// Another user's segments would come out of the next export as this user's capture: the folder
// is judged (platform/own_folder.hpp) and then held.
std::shared_ptr<const platform::HeldFolder> hold_cache_dir(const std::filesystem::path& dir) {
  // An empty name creates nothing and fails with the system's not-found error.
  if (dir.empty()) throw errno_error(ENOENT);
  try {
    platform::create_private_directories(dir);
  } catch (const CoreError& error) {
    throw CoreError(ErrorKind::Config, fmt::format("create cache dir {}: {}", dir.string(), error.message()));
  }
  return std::make_shared<const platform::HeldFolder>(platform::HeldFolder::open(dir));
}

// A segment file as found, with its notes.
struct Adopted {
  Segment segment;
  bool gap_after = false;
};

// The good size of the segment file `name`, `file_bytes` long, by its notes. One noted shorter
// than its file is cut back where that can be done now: the file system refused it when the
// write failed (turned read-only) and may take it since; the note goes with the bytes.
uint64_t good_size(const platform::HeldFolder& folder, const std::string& name, uint64_t file_bytes,
                   const SegmentNotes& notes, SegmentFileOps& ops) {
  if (!notes.good_bytes || *notes.good_bytes >= file_bytes) return file_bytes;
  const uint64_t good = *notes.good_bytes;
  const platform::UniqueFd writable = folder.open_file(name, O_WRONLY | O_NOFOLLOW);
  if (writable && !ops.truncate(writable.get(), ByteOffset{good})) (void)drop_good_bytes_note(writable.get());
  return good;
}

// The non-empty segment files of `folder` in number order; empty ones are deleted.
std::vector<Adopted> adopt_segments(const platform::HeldFolder& folder, SegmentFileOps& ops) {
  std::vector<Adopted> segments;
  for (const std::string& name : folder.names()) {
    if (!base::is_valid_utf8(name) || !is_segment_file_name(name)) continue;
    struct stat info {};
    // Links followed; unreadable entries skipped.
    if (::fstatat(folder.fd(), name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_size == 0) {
      (void)folder.remove_file(name);
      continue;
    }
    // Unreadable notes are none.
    const platform::UniqueFd fd = folder.open_file(name, O_RDONLY | O_NONBLOCK);
    const SegmentNotes notes = fd ? read_segment_notes(fd.get()) : SegmentNotes{};
    const uint64_t size = good_size(folder, name, static_cast<uint64_t>(info.st_size), notes, ops);
    segments.push_back(Adopted{Segment{folder.path_of(name), segment_number_of(name), size}, notes.gap_after});
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Adopted& a, const Adopted& b) { return a.segment.seq < b.segment.seq; });
  for (size_t i = 1; i < segments.size(); ++i) {
    const Adopted& before = segments[i - 1];
    segments[i].segment.after_gap = before.gap_after || before.segment.seq.next() < segments[i].segment.seq;
  }
  return segments;
}

// The state of a cache that finds `folder` as it is: its segments adopted, numbers going on
// after them.
CacheState adopted_state(const platform::HeldFolder& folder, SegmentFileOps& ops) {
  std::vector<Adopted> segments = adopt_segments(folder, ops);
  CacheState state;
  for (Adopted& adopted : segments) {
    state.bytes += adopted.segment.size;
    state.segments.push_back(std::move(adopted.segment));
  }
  // The largest number stays the largest; the writer then fails to create rather than wrap.
  state.next_seq = segments.empty() ? SegmentNo{1} : state.segments.back().seq.next();
  // A gap after the newest segment: what comes next starts after it, as it would have before.
  state.gap_pending = state.gap_kept = !segments.empty() && segments.back().gap_after;
  return state;
}

}  // namespace

void count_dropped(CacheState& state, uint64_t bytes) {
  state.dropped_bytes = saturating_sum(state.dropped_bytes, bytes);
  state.dropped_batches = saturating_sum(state.dropped_batches, 1);
}

void count_given_up(CacheState& state, uint64_t bytes) {
  count_dropped(state, bytes);
  state.gap_pending = true;
}

nlohmann::json cache_status_json(const CacheStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["enabled"] = status.enabled;
  out["directory"] = status.directory;
  out["quota_bytes"] = status.quota_bytes;
  out["segment_bytes"] = status.segment_bytes;
  out["drop_policy"] = drop_policy_text(status.drop_policy);
  out["segments"] = status.segments;
  out["bytes"] = status.bytes;
  out["free_quota_bytes"] = status.free_quota_bytes;
  out["usage_pct"] = std::isfinite(status.usage_pct) ? nlohmann::json(status.usage_pct) : nlohmann::json(nullptr);
  out["dropped_bytes"] = status.dropped_bytes;
  out["dropped_batches"] = status.dropped_batches;
  out["last_error"] = status.last_error ? nlohmann::json(*status.last_error) : nlohmann::json(nullptr);
  return out;
}

Cache::Cache(std::shared_ptr<const platform::HeldFolder> folder, config::CacheConfig config, CacheState state,
             std::shared_ptr<SegmentFileOps> ops)
    : ops_(std::move(ops)), folder_(std::move(folder)), config_(config), state_(std::move(state)) {}

std::shared_ptr<const platform::HeldFolder> Cache::folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

void Cache::replace_folder(const CacheFilesLock& files, std::shared_ptr<const platform::HeldFolder> folder) {
  (void)files;
  if (folder == this->folder()) return;
  CacheState found = adopted_state(*folder, *ops_);
  std::optional<ActiveSegment> active;
  {
    std::lock_guard lock(state_mutex_);
    found.last_error = std::move(state_.last_error);
    found.dropped_bytes = state_.dropped_bytes;
    found.dropped_batches = state_.dropped_batches;
    active = std::move(state_.active);
    state_ = std::move(found);
    std::lock_guard folder_lock(folder_mutex_);
    folder_ = std::move(folder);
  }
  {
    std::lock_guard lock(exports_mutex_);
    exports_.reset();
  }
  // The deleted folder's open segment: nothing more reaches it.
  if (active) active->file.close();
}

void Cache::note_remake_failure(std::string error) {
  std::lock_guard lock(state_mutex_);
  state_.last_error = error;
  state_.remake_failure = std::move(error);
}

std::shared_ptr<const platform::HeldFolder> Cache::exports_folder() const {
  std::lock_guard lock(exports_mutex_);
  if (!exports_ || exports_->removed()) {
    const std::shared_ptr<const platform::HeldFolder> folder = this->folder();
    try {
      exports_ = std::make_shared<const platform::HeldFolder>(folder->make_child(platform::kExportsFolderName));
    } catch (const CoreError& error) {
      if (error.kind() != ErrorKind::Io) throw;
      // A full disk has no room for the folder: the bare system text would not say what it was.
      const std::string reason =
          error.io_code() == std::errc::file_exists ? std::string("a file of that name exists") : error.message();
      throw CoreError::io(error.io_code(), fmt::format("cannot create folder {}: {}",
                                                       folder->path_of(platform::kExportsFolderName).string(), reason));
    }
  }
  return exports_;
}

CoreError cache_folder_gone(const Cache& cache) { return cache_folder_gone(*cache.folder()); }

CoreError cache_folder_gone(const platform::HeldFolder& folder) {
  return CoreError(ErrorKind::NotFound, fmt::format("cache folder {} is gone", folder.path().string()));
}

config::CacheConfig Cache::current_config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void Cache::set_config(const config::CacheConfig& config) {
  std::lock_guard lock(config_mutex_);
  config_ = config;
}

LockedCacheState Cache::lock_state() { return LockedCacheState{std::unique_lock(state_mutex_), state_}; }

CacheFilesLock::~CacheFilesLock() {
  if (cache_) cache_->release_files();
}

CacheFilesLock Cache::lock_files() {
  std::unique_lock lock(files_mutex_);
  files_released_.wait(lock, [&] { return !files_held_; });
  files_held_ = true;
  return CacheFilesLock(this);
}

CacheFilesLock Cache::try_lock_files_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(files_mutex_);
  if (!files_released_.wait_for(lock, limit, [&] { return !files_held_; })) return CacheFilesLock(nullptr);
  files_held_ = true;
  return CacheFilesLock(this);
}

void Cache::release_files() noexcept {
  {
    std::lock_guard lock(files_mutex_);
    files_held_ = false;
  }
  files_released_.notify_one();
}

CacheStatus Cache::cache_status() const {
  const config::CacheConfig config = current_config();
  CacheStatus status;
  status.enabled = config.enabled;
  status.quota_bytes = config.quota_bytes;
  status.segment_bytes = config.segment_bytes;
  status.drop_policy = config.drop_policy;
  // A deleted folder holds none of the segments counted before, whether or not a batch came
  // since to find it gone.
  const std::shared_ptr<const platform::HeldFolder> folder = this->folder();
  status.directory = folder->path().string();
  const bool gone = folder->removed();
  std::lock_guard lock(state_mutex_);
  const uint64_t bytes = gone ? 0 : state_.bytes;
  status.segments = gone ? 0 : state_.segments.size() + (state_.active ? 1 : 0);
  status.bytes = bytes;
  status.free_quota_bytes = config.quota_bytes > bytes ? config.quota_bytes - bytes : 0;
  status.usage_pct = static_cast<double>(bytes) / static_cast<double>(config.quota_bytes) * 100.0;
  status.dropped_bytes = state_.dropped_bytes;
  status.dropped_batches = state_.dropped_batches;
  status.last_error = state_.last_error;
  return status;
}

void Cache::count_unsent_batch(uint64_t bytes, std::string error) {
  std::lock_guard lock(state_mutex_);
  count_dropped(state_, bytes);
  state_.last_error = std::move(error);
}

void Cache::mark_gap() {
  std::lock_guard lock(state_mutex_);
  state_.gap_pending = true;
}

bool Cache::gap_after_newest() const {
  std::lock_guard lock(state_mutex_);
  return state_.gap_pending && (state_.active || !state_.segments.empty());
}

std::vector<std::filesystem::path> Cache::segment_paths() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::filesystem::path> paths;
  paths.reserve(state_.segments.size() + 1);
  for (const Segment& segment : state_.segments) paths.push_back(segment.path);
  if (state_.active) paths.push_back(state_.active->path);
  return paths;
}

std::vector<SegmentToRead> Cache::segments_to_read() const {
  std::lock_guard lock(state_mutex_);
  const std::shared_ptr<const platform::HeldFolder> folder = this->folder();
  std::vector<SegmentToRead> segments;
  segments.reserve(state_.segments.size() + 1);
  for (const Segment& segment : state_.segments) {
    segments.push_back(SegmentToRead{segment.path, folder, segment.size, segment.after_gap && !segments.empty()});
  }
  if (state_.active) {
    segments.push_back(
        SegmentToRead{state_.active->path, folder, std::nullopt, state_.active->after_gap && !segments.empty()});
  }
  return segments;
}

std::shared_ptr<Cache> open_cache(const std::filesystem::path& cache_dir, const config::CacheConfig& config,
                                  std::shared_ptr<SegmentFileOps> ops) {
  config::validate_cache_limits(config.quota_bytes, config.segment_bytes);
  return open_cache(hold_cache_dir(cache_dir), config, std::move(ops));
}

std::shared_ptr<Cache> open_cache(std::shared_ptr<const platform::HeldFolder> folder, const config::CacheConfig& config,
                                  std::shared_ptr<SegmentFileOps> ops) {
  config::validate_cache_limits(config.quota_bytes, config.segment_bytes);
  if (!folder || !folder->holds()) throw errno_error(ENOENT);
  CacheState state = adopted_state(*folder, *ops);
  return std::make_shared<Cache>(std::move(folder), config, std::move(state), std::move(ops));
}

}  // namespace zub::store
