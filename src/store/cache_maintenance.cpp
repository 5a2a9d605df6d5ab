// Cache clear and cache settings changes.
#include "store/cache_maintenance.hpp"

#include <utility>

#include "store/cache_writer.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

void cache_clear(Cache& cache, const std::function<void()>& clear_ring) {
  {
    const CacheFilesLock files = cache.lock_files();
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
      cache.clear_unsent();
      state.rejecting = false;
      state.last_error.reset();
      state.next_seq = SegmentNo{1};
    }
    removed.delete_files();
  }
  if (clear_ring) clear_ring();
}

void cache_config(Cache& cache, const config::CacheConfig& config, const CacheConfigHooks& hooks) {
  config::validate_cache_limits(config.quota_bytes, config.segment_bytes);
  cache.set_config(config);
  {
    const CacheFilesLock files = cache.lock_files();
    RemovedSegments removed;
    {
      LockedCacheState locked = cache.lock_state();
      locked.state.rejecting = false;
      make_room(locked.state, config.quota_bytes, config.drop_policy, 0, removed);
    }
    removed.delete_files();
  }
  if (hooks.store_in_capture_config) hooks.store_in_capture_config(config);
  if (hooks.save_config) hooks.save_config();
}

nlohmann::json cache_reply(const Cache& cache, nlohmann::json ring_status) {
  nlohmann::json out = nlohmann::json::object();
  out["cache"] = cache_status_json(cache.cache_status());
  out["ring"] = std::move(ring_status);
  return out;
}

}  // namespace zub::store
