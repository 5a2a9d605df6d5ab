// The cache folder's time of change and its listing, compared with the last look.
#include "store/folder_watch.hpp"

#include <algorithm>

#include "base/core_error.hpp"
#include "store/segment_file.hpp"

namespace zub::store {

namespace {

std::optional<timespec> changed_at(const platform::HeldFolder& folder) noexcept {
  struct stat info {};
  if (::fstat(folder.fd(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) noexcept {
  return a && b && a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

}  // namespace

bool FolderWatch::may_create(const platform::HeldFolder& folder,
                             const std::function<bool(const std::string&)>& counted, Clock::time_point now) {
  const std::optional<timespec> changed = changed_at(folder);
  if (!same_time(changed, changed_)) {
    std::vector<std::string> names;
    try {
      names = folder.names();
    } catch (const base::CoreError&) {
      // Not listed: what was seen stays.
      return !lost_ || now - *lost_ >= kFolderQuietFor;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> gone;
    std::set_difference(names_.begin(), names_.end(), names.begin(), names.end(), std::back_inserter(gone));
    // A segment the cache no longer counts went by the quota or a cache clear.
    const bool foreign = std::any_of(gone.begin(), gone.end(), [&](const std::string& name) {
      return !is_segment_file_name(name) || counted(name);
    });
    if (foreign) lost_ = now;
    names_ = std::move(names);
    changed_ = changed;
  }
  return !lost_ || now - *lost_ >= kFolderQuietFor;
}

void FolderWatch::made(const platform::HeldFolder& folder, const std::string& name) {
  if (!changed_) return;  // listed at the next look
  changed_ = changed_at(folder);
  names_.insert(std::upper_bound(names_.begin(), names_.end(), name), name);
}

}  // namespace zub::store
