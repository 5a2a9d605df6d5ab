// One service per data directory: the locks a service holds for its whole life, on the state
// folder's lock file and on its cache folder's.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core_error.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/held_folder.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

// A service that is still stopping (its engine finishing a capture) holds the lock a while
// after it stopped answering, so a new one waits this long for it.
inline constexpr std::chrono::milliseconds kServiceLockWait{10'000};
inline constexpr std::chrono::milliseconds kServiceLockPoll{100};

inline constexpr std::string_view kAnotherServiceMessage = "another service is running on this data directory";

// The cache folder's lock file. The segment scan, the quota, cache clear and exports leave it
// alone: they only touch segment files and exports/.
inline constexpr const char* kCacheLockFileName = platform::kCacheLockFileName;

// What a service writes into its cache folder's lock file: the identity of its data directory
// (device and inode of the folder `data_dir` leads to), so that a command line tells its own
// data directory's service from another's that shares the cache folder. None when `data_dir`
// cannot be looked at.
std::optional<std::string> data_dir_note(const std::filesystem::path& data_dir);

// Busy "another service is using the cache folder {cache}".
base::CoreError cache_in_use(const std::filesystem::path& cache);

// The lock file tells the command line that a service runs. It can be removed under a running
// service (a clean-up after a crash, `rm -rf state`), so the cache folder is locked too: a
// second service started meanwhile takes the new lock file but waits for the cache until the
// first has seen it and stopped, and two services never write one cache.
class ServiceLock {
 public:
  enum class Check {
    Kept,     // the lock file at its path is the one held, or no one else's is there
    Retaken,  // it was removed, and its lock is held again at the path, in state() 
    Lost,     // another process holds the lock at the path now
  };

  ServiceLock(std::filesystem::path data_dir, std::shared_ptr<const platform::DataFolders> folders,
              platform::HeldFolder state, platform::FileLock file, platform::FileLock cache);

  // Whether the lock file is still at its path, taking its lock again there when it was removed:
  // the state folder, made again in the held data directory when missing and judged as at the
  // start, and the lock file in it; a data directory that was deleted altogether is made again
  // at its name and judged likewise, so that commands still find this service. Where the data
  // directory's name no longer leads to the held one (it was moved), nothing is made at the
  // name, which is then another data directory's. Throws CoreError when a folder or the file
  // cannot be made or opened; the lock held stays held.
  Check keep();
  // The state folder the lock file is in now; another after Retaken.
  const platform::HeldFolder& state() const noexcept { return state_; }
  const std::filesystem::path& lock_file() const noexcept { return path_; }
  // Both locks stay for the rest of the process, whose end releases them.
  void keep_until_exit() noexcept;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path path_;  // the lock file's name, where the command line looks
  std::shared_ptr<const platform::DataFolders> folders_;
  platform::HeldFolder remade_data_dir_;  // the data directory made again after its deletion
  platform::HeldFolder state_;
  platform::FileLock file_;
  platform::FileLock cache_;
};

// Takes the lock of the lock file in `state` (the state folder of `data_dir`, whose folders
// `folders` holds), then the lock of the cache folder's lock file, trying again every poll until
// `wait` has passed in all; each file stays open meanwhile. Notes the data directory in the
// cache folder's lock file once it holds it. Throws CoreError: Busy kAnotherServiceMessage while
// the lock file stays taken, cache_in_use() while the cache folder's does, Io "No such file or
// directory" when no cache folder is held (an empty name), the errors of FileLock when a lock
// cannot be opened or is refused.
ServiceLock hold_service_lock(const std::filesystem::path& data_dir,
                              std::shared_ptr<const platform::DataFolders> folders, platform::HeldFolder state,
                              std::chrono::milliseconds wait, WaitClock& clock);

}  // namespace zub::service
