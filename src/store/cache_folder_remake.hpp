// A cache folder deleted under the service (`rm -rf` of it or of the data directory) is made
// again by the next capture start, which is the one place that asks for it.
#pragma once

#include <chrono>

#include "platform/data_dir.hpp"
#include "store/cache_maintenance.hpp"

namespace zub::store {

class Cache;

// Once the folder the cache holds was deleted, `remake` makes it again (the service's remake:
// the folder judged and held, its lock taken there) and the cache holds the new one from then
// on (Cache::replace_folder). A folder that is still there, also one being emptied, is left as
// it is, and so is everything when `remake` is empty or the cache stopped writing. When the
// folder cannot be made or held (`remake` or the listing throws CoreError), or the writer keeps
// the files past `files_wait`, the cache goes on holding the deleted folder and writes nothing,
// its last error saying why (Cache::note_remake_failure). Throws nothing of that.
void remake_deleted_cache_folder(Cache& cache, const platform::CacheFolderRemake& remake,
                                 std::chrono::milliseconds files_wait = kCacheFilesWait);

}  // namespace zub::store
