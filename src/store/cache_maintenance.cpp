// Cache clear and cache settings changes.
#include "store/cache_maintenance.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "store/cache_writer.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

namespace {

// The files, once the writer lets go of them within `files_wait`.
CacheFilesLock wait_for_files(Cache& cache, std::chrono::milliseconds files_wait) {
  CacheFilesLock files = cache.try_lock_files_for(files_wait);
  if (!files.owns_lock()) throw cache_busy_error(files_wait);
  return files;
}

}  // namespace

base::CoreError cache_busy_error(std::chrono::milliseconds files_wait) {
  return base::CoreError(base::ErrorKind::Busy,
                         fmt::format("cache is busy writing: its disk has not answered for {:g} s",
                                     std::chrono::duration<double>(files_wait).count()));
}

void cache_clear(Cache& cache, const std::function<void()>& clear_ring, std::chrono::milliseconds files_wait) {
  {
    const CacheFilesLock files = wait_for_files(cache, files_wait);
    RemovedSegments removed;
    {
      LockedCacheState locked = cache.lock_state();
      CacheState& state = locked.state;
      if (state.active) {
        ActiveSegment active = std::move(*state.active);
        state.active.reset();
        removed.add(std::move(active.path), std::move(active.file));
      }
      for (Segment& segment : state.segments) removed.add(std::move(segment.path));
      state.segments.clear();
      state.bytes = 0;
      state.dropped_bytes = 0;
      state.dropped_batches = 0;
      state.rejecting = false;
      state.gap_pending = false;
      state.gap_kept = false;
      state.last_error.reset();
      state.next_seq = SegmentNo{1};
    }
    removed.delete_files(*cache.folder());
  }
  if (clear_ring) clear_ring();
}

std::optional<std::string> cache_config(Cache& cache, const config::CacheConfig& config, const CacheConfigHooks& hooks,
                                        std::chrono::milliseconds files_wait) {
  config::validate_cache_limits(config.quota_bytes, config.segment_bytes);
  {
    const CacheFilesLock files = wait_for_files(cache, files_wait);
    // Set while the writer is between batches, so the quota and the room it leaves change
    // together.
    cache.set_config(config);
    RemovedSegments removed;
    {
      LockedCacheState locked = cache.lock_state();
      locked.state.rejecting = false;
      make_room(locked.state, config.quota_bytes, config.drop_policy, 0, removed);
    }
    removed.delete_files(*cache.folder());
  }
  if (hooks.store_in_capture_config) hooks.store_in_capture_config(config);
  return hooks.save_config ? hooks.save_config() : std::nullopt;
}

nlohmann::json cache_reply(const Cache& cache, nlohmann::json ring_status) {
  nlohmann::json out = nlohmann::json::object();
  out["cache"] = cache_status_json(cache.cache_status());
  out["ring"] = std::move(ring_status);
  return out;
}

}  // namespace zub::store
