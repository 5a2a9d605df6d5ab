// Changing the cache from outside the writer: clearing it, and new cache settings.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "config/capture_config.hpp"

namespace zub::store {

class Cache;

// How long a clear or new settings wait for the writer to let go of the files. A disk that
// stopped answering keeps the writer in its write; the change then fails busy well inside
// the client's wait for a cache change (60 s), the maintenance end's 10 s included.
inline constexpr std::chrono::milliseconds kCacheFilesWait{5000};

// The Busy error of a change that waited `files_wait` for the files in vain: with
// kCacheFilesWait, "cache is busy writing: its disk has not answered for 5 s".
base::CoreError cache_busy_error(std::chrono::milliseconds files_wait);

// Deletes the active segment and every sealed one (outside the state's lock), ignoring failed
// deletions, resets the counters, `last_error`, `rejecting`, a pending gap and the numbering to 1,
// then runs `clear_ring`. Settings and untracked files in the folder stay. Throws
// cache_busy_error when the writer keeps the files past `files_wait` (the service's is
// kCacheFilesWait; tests shorten it); nothing is cleared then.
// Requires: the caller holds cache maintenance, so no capture runs.
void cache_clear(Cache& cache, const std::function<void()>& clear_ring,
                 std::chrono::milliseconds files_wait = kCacheFilesWait);

// What new cache settings touch outside the cache.
struct CacheConfigHooks {
  // Stores the settings as the `cache` section of the shared capture settings, under their mutex.
  std::function<void(const config::CacheConfig&)> store_in_capture_config;
  // Writes the settings file; returns why it could not, if it could not.
  std::function<std::optional<std::string>()> save_config;
};

// Checks the limits (CoreError Config, nothing changed), waits for the files as cache_clear
// does (the same Busy error, nothing changed), then stores the settings, clears `rejecting`
// and applies the new quota at once: "oldest" deletes segments until the bytes fit, "newest"
// latches `rejecting` again when they do not. Then the hooks run, in order. Returns what the
// save returned: the settings hold whether or not they could be saved.
// Needs no maintenance: it may run during a capture or an export.
std::optional<std::string> cache_config(Cache& cache, const config::CacheConfig& config, const CacheConfigHooks& hooks,
                                        std::chrono::milliseconds files_wait = kCacheFilesWait);

// The `cache` reply: {"cache": the cache status, "ring": `ring_status`}.
nlohmann::json cache_reply(const Cache& cache, nlohmann::json ring_status);

}  // namespace zub::store
