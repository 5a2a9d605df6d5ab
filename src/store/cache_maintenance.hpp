// Changing the cache from outside the writer: clearing it, and new cache settings.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "config/capture_config.hpp"

namespace zub::store {

class Cache;

// Deletes the active segment and every sealed one (outside the state's lock), ignoring failed
// deletions, resets the counters, `last_error`, `rejecting` and the numbering to 1, then runs
// `clear_ring`. Settings and untracked files in the folder stay.
// Requires: the caller holds cache maintenance, so no capture runs.
void cache_clear(Cache& cache, const std::function<void()>& clear_ring);

// What new cache settings touch outside the cache.
struct CacheConfigHooks {
  // Stores the settings as the `cache` section of the shared capture settings, under their mutex.
  std::function<void(const config::CacheConfig&)> store_in_capture_config;
  // Writes the settings file; its failures are its own business.
  std::function<void()> save_config;
};

// Checks the limits (CoreError Config, nothing changed), stores the settings, clears
// `rejecting` and applies the new quota at once: "oldest" deletes segments until the bytes fit,
// "newest" latches `rejecting` again when they do not. Then the hooks run, in order.
// Needs no maintenance: it may run during a capture or an export.
void cache_config(Cache& cache, const config::CacheConfig& config, const CacheConfigHooks& hooks);

// The `cache` reply: {"cache": the cache status, "ring": `ring_status`}.
nlohmann::json cache_reply(const Cache& cache, nlohmann::json ring_status);

}  // namespace zub::store
