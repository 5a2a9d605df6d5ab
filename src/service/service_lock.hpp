// One service per data directory: the locks a service holds for its whole life, on the state
// folder's lock file and on its cache folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/file_lock.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

// A service that is still stopping (its engine finishing a capture) holds the lock a while
// after it stopped answering, so a new one waits this long for it.
inline constexpr std::chrono::milliseconds kServiceLockWait{10'000};
inline constexpr std::chrono::milliseconds kServiceLockPoll{100};

inline constexpr std::string_view kAnotherServiceMessage = "another service is running on this data directory";

// The lock file tells the command line that a service runs. It can be removed under a running
// service (a clean-up after a crash, `rm -rf state`), so the cache folder is locked too: a
// second service started meanwhile takes the new lock file but waits for the cache until the
// first has seen it and stopped, and two services never write one cache.
class ServiceLock {
 public:
  enum class Check {
    Kept,     // the lock file at its path is the one held
    Retaken,  // it was gone or another file, and its lock is held again at the path
    Lost,     // another process holds the lock at the path now
  };

  ServiceLock(std::filesystem::path lock_file, platform::FileLock file, platform::FileLock cache)
      : path_(std::move(lock_file)), file_(std::move(file)), cache_(std::move(cache)) {}

  // Whether the lock file is still at its path, taking its lock again there (its folder made
  // again when missing) when it is not. Throws CoreError when the folder or the file cannot be
  // made or opened; the lock held stays held.
  Check keep();
  // Both locks stay for the rest of the process, whose end releases them.
  void keep_until_exit() noexcept;

 private:
  std::filesystem::path path_;
  platform::FileLock file_;
  platform::FileLock cache_;
};

// Takes the lock of `data_dir` (its state folder must exist), then the lock of `cache_dir`
// (which must exist), trying again every poll until `wait` has passed in all; each file stays
// open meanwhile. Throws CoreError: Busy kAnotherServiceMessage while the lock file stays
// taken, Busy "another service is using the cache folder {}" while the cache folder does, the
// errors of FileLock when a lock cannot be opened.
ServiceLock hold_service_lock(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                              std::chrono::milliseconds wait, WaitClock& clock);

}  // namespace zub::service
