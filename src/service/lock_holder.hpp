// Who holds a data directory's service locks, as the command line sees them from outside: the
// lock file's holder, a service that is taking its removed lock file again, or another data
// directory's service on a shared cache folder; and the holding process, pinned.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/pinned_process.hpp"

namespace zub::service {

enum class Holder {
  None,     // nobody: the state files are a dead service's
  Service,  // the lock file's holder: the service the state files name
  // Only the cache folder's lock, by this data directory's service: its lock file was removed,
  // and it takes it again and writes its state files again within its next look.
  Republishing,
  OtherDataDir,  // only the cache folder's lock, by the service of another data directory
};

// The lock file first; the lock of `cache` (the cache folder; empty: none) only while that is
// free. Throws the lock files' CoreError (platform::FileLock::held_elsewhere).
Holder lock_holder(const std::filesystem::path& data_dir, const std::filesystem::path& cache);

// Takes and drops both locks, so that a file system that refuses locks is told before a
// service is started there, which would only fail to take them. Makes the lock files a new
// service makes at once anyway. Throws FileLock's CoreError.
void require_lockable(const std::filesystem::path& data_dir, const std::filesystem::path& cache);

// The process that holds the data directory's lock, or why none can be named.
struct PinnedHolder {
  std::optional<platform::PinnedProcess> process;
  std::string why;  // when there is none: "the kernel lists no process that holds it", ...
};

// The process /proc/locks names for the lock file that runs as the effective user, is not this
// process, and holds the lock now (its fdinfo), pinned before it is looked at so that what is
// found holds for it alone. The caller looks whether it is still alive() before it acts.
PinnedHolder pin_lock_holder(const std::filesystem::path& data_dir);

// Whether the lock file's holder has held it for `window` at least: its process has run that
// long, and the lock file was written (by the service as it took the lock) that long ago. False
// when that cannot be told.
bool lock_held_for(const std::filesystem::path& data_dir, std::chrono::milliseconds window);

}  // namespace zub::service
