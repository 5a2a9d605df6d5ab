// Who holds a data directory's service locks, as the command line sees them from outside: the
// lock file's holder, a service that holds only its cache folder's lock or a lock file that was
// removed, or another data directory's service on a shared cache folder; what keeps a lock file
// from its place; and the holding process, pinned and told from other programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/pinned_process.hpp"

namespace zub::service {

// What a look at the locks saw.
enum class Holder {
  None,      // no process holds the lock file, the cache folder's lock, or a removed lock file
  LockFile,  // a process holds the lock file at its name
  // The lock file at its name is free or missing, and the cache folder's lock is held by this
  // data directory's service (its note names this data directory, or it has not written one,
  // or this data directory is missing, or the holder also holds a removed lock file of this
  // data directory's name).
  CacheLockOnly,
  // Neither lock at its name, but a process holds a lock file of the lock file's name that was
  // removed (the data directory or its state folder deleted under it).
  RemovedLockFile,
  OtherDataDir,  // only the cache folder's lock, by the service of another data directory
};

// The lock file first; the lock of `cache` (the cache folder; empty: none) only while that is
// free; a removed lock file only while both are. Throws the lock files' CoreError
// (platform::FileLock::held_elsewhere).
Holder lock_holder(const std::filesystem::path& data_dir, const std::filesystem::path& cache);

// Why the lock file is not where the command line looks, for a holder that is not LockFile.
struct LockFileGap {
  std::string what;  // "{lock file} is missing", "a file named state is in the way in {data dir}", ...
  // Whether its service makes it again by itself (it looks every stop poll): only a missing
  // lock file, state folder or data directory is; anything in their way stays.
  bool remade_by_service = false;
};
LockFileGap lock_file_gap(const std::filesystem::path& data_dir);

// Takes and drops both locks, so that a file system that refuses locks is told before a
// service is started there, which would only fail to take them. Makes the lock files a new
// service makes at once anyway. Throws FileLock's CoreError, and Config "{folder} is
// read-only, so no service can start there: {system text}" for a lock file that cannot be
// made or opened for writing on a read-only file system.
void require_lockable(const std::filesystem::path& data_dir, const std::filesystem::path& cache);

// The executables a service of this program runs from (ZUB_SERVICE_EXE, the running one).
struct ServicePrograms {
  std::vector<std::filesystem::path> executables;
};

// The process that holds the lock a look saw, or why none can be signalled.
struct PinnedHolder {
  // A service of this program: running as the effective user, holding the lock now, its
  // executable one of ServicePrograms or one named zubra3-cli (also one replaced since it
  // started, as an upgrade leaves it) and --service among its arguments.
  std::optional<platform::PinnedProcess> process;
  // When there is none: "the kernel lists no process that holds it", "the process that holds
  // it (PID) runs as uid N", or not_a_service() for a holder of this user that is not a service.
  std::string why;
  // The holder's pid when it is a process of this user that is not a service of this program.
  std::optional<pid_t> other_program;
};

// The holder of the lock `seen` names (LockFile: the lock file; CacheLockOnly: the cache
// folder's lock; RemovedLockFile: a removed lock file of the lock file's name), as /proc/locks
// and fdinfo name it, pinned before it is looked at so that what is found holds for it alone.
// Not this process. The caller looks whether it is still alive() before it acts. Never throws.
PinnedHolder pin_lock_holder(const std::filesystem::path& data_dir, const std::filesystem::path& cache, Holder seen,
                             const ServicePrograms& programs);

// "the lock is held by process {pid} ({name}), which is not a zubra3-cli service"
std::string not_a_service(pid_t pid, const std::string& name);

// Whether `holder` has held the lock file for `window` at least: its process has run that long,
// and the lock file was written (by the service as it took the lock) that long ago. False when
// that cannot be told.
bool lock_held_for(const std::filesystem::path& data_dir, const platform::PinnedProcess& holder,
                   std::chrono::milliseconds window);

}  // namespace zub::service
