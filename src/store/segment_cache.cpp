// The segment cache: opening and adopting the folder, settings, state and status.
#include "store/segment_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include <sys/stat.h>  // stat

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/own_folder.hpp"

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

void create_cache_dir(const std::filesystem::path& dir) {
  // An empty name creates nothing; listing it below fails with the system's not-found error.
  if (dir.empty()) return;
  try {
    platform::create_private_directories(dir);
  } catch (const CoreError& error) {
    throw CoreError(ErrorKind::Config, fmt::format("create cache dir {}: {}", dir.string(), error.message()));
  }
  // Another user's segments would come out of the next export as this user's capture.
  platform::require_own_folder(dir);
}

// The non-empty segment files of `dir` in listing order; empty ones are deleted.
std::vector<Segment> adopt_segments(const std::filesystem::path& dir) {
  if (dir.empty()) throw CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) throw CoreError::io(error);
  std::vector<Segment> segments;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::filesystem::path path = it->path();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) continue;  // links followed; unreadable entries skipped
    if (!S_ISREG(info.st_mode)) continue;
    const std::string name = path.filename().string();
    if (!base::is_valid_utf8(name) || !is_segment_file_name(name)) continue;
    if (info.st_size == 0) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      continue;
    }
    segments.push_back(Segment{path, segment_number_of(name), static_cast<uint64_t>(info.st_size)});
  }
  if (error) throw CoreError::io(error);
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.seq < b.seq; });
  return segments;
}

}  // namespace

void count_dropped(CacheState& state, uint64_t bytes) {
  state.dropped_bytes = saturating_sum(state.dropped_bytes, bytes);
  state.dropped_batches = saturating_sum(state.dropped_batches, 1);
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

Cache::Cache(std::filesystem::path cache_dir, config::CacheConfig config, CacheState state,
             std::shared_ptr<SegmentFileOps> ops)
    : cache_dir_(std::move(cache_dir)), ops_(std::move(ops)), config_(config), state_(std::move(state)) {}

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
  status.directory = cache_dir_.string();
  status.quota_bytes = config.quota_bytes;
  status.segment_bytes = config.segment_bytes;
  status.drop_policy = config.drop_policy;
  std::lock_guard lock(state_mutex_);
  status.segments = state_.segments.size() + (state_.active ? 1 : 0);
  status.bytes = state_.bytes;
  status.free_quota_bytes = config.quota_bytes > state_.bytes ? config.quota_bytes - state_.bytes : 0;
  status.usage_pct = static_cast<double>(state_.bytes) / static_cast<double>(config.quota_bytes) * 100.0;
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

std::vector<std::filesystem::path> Cache::segment_paths() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::filesystem::path> paths;
  paths.reserve(state_.segments.size() + 1);
  for (const Segment& segment : state_.segments) paths.push_back(segment.path);
  if (state_.active) paths.push_back(state_.active->path);
  return paths;
}

std::shared_ptr<Cache> open_cache(const std::filesystem::path& cache_dir, const config::CacheConfig& config,
                                  std::shared_ptr<SegmentFileOps> ops) {
  config::validate_cache_limits(config.quota_bytes, config.segment_bytes);
  create_cache_dir(cache_dir);
  std::vector<Segment> segments = adopt_segments(cache_dir);
  CacheState state;
  for (const Segment& segment : segments) state.bytes += segment.size;
  // The largest number stays the largest; the writer then fails to create rather than wrap.
  state.next_seq = segments.empty() ? SegmentNo{1} : segments.back().seq.next();
  state.segments.assign(std::make_move_iterator(segments.begin()), std::make_move_iterator(segments.end()));
  return std::make_shared<Cache>(cache_dir, config, std::move(state), std::move(ops));
}

}  // namespace zub::store
