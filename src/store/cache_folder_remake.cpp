// Making a deleted cache folder again and holding it in the cache's place.
#include "store/cache_folder_remake.hpp"

#include "base/core_error.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

void remake_deleted_cache_folder(Cache& cache, const platform::CacheFolderRemake& remake,
                                 std::chrono::milliseconds files_wait) {
  if (!remake || cache.writing_stopped() || !cache.folder()->removed()) return;
  // Taken before the folder is made, so that the service's lock and the cache change folders
  // together, between two batches.
  const CacheFilesLock files = cache.try_lock_files_for(files_wait);
  if (!files.owns_lock()) {
    cache.note_remake_failure(cache_busy_error(files_wait).display());
    return;
  }
  try {
    cache.replace_folder(files, remake());
  } catch (const base::CoreError& error) {
    cache.note_remake_failure(error.display());
  }
}

}  // namespace zub::store
