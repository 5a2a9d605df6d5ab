// Tells the cache writer that a user is emptying its folder (`rm -rf` under a capture): a
// segment made in it meanwhile would make that removal fail ("Directory not empty").
#pragma once

#include <sys/stat.h>  // struct timespec

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/held_folder.hpp"

namespace zub::store {

// A removal takes one name after another; new segments wait until it has taken none for this
// long, or until the folder is gone.
inline constexpr std::chrono::milliseconds kFolderQuietFor{1000};

// Owned by the writer, which alone calls it, holding the cache's files.
class FolderWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a new segment may be made in `folder` at `now`: not while it lost, within
  // kFolderQuietFor, a name that is not one of the writer's own removals, that is a name
  // `counted` tells the cache counts or one that is no segment (the cache folder's lock,
  // exports). The folder is listed, and `counted` asked of the names gone, only when its time
  // of change moved since the last look or the writer's own last change (made()).
  bool may_create(const platform::HeldFolder& folder, const std::function<bool(const std::string&)>& counted,
                  Clock::time_point now);
  // The writer made the file `name` in `folder`: the change is its own.
  void made(const platform::HeldFolder& folder, const std::string& name);

 private:
  std::optional<timespec> changed_;         // the folder's time of change as last seen
  std::vector<std::string> names_;          // sorted, at the last listing
  std::optional<Clock::time_point> lost_;   // when a name was last lost that was not the writer's
};

}  // namespace zub::store
