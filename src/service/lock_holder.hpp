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
#include "platform/proc_locks.hpp"
#include "platform/unique_fd.hpp"

namespace zub::service {

// What a look at the locks saw.
enum class Holder {
  None,      // no process holds the lock file, the cache folder's lock, or a removed lock file
  LockFile,  // a process holds the lock file at its name
  // The lock file at its name is free or missing, and the cache folder's lock is held by this
  // data directory's service: its note names this data directory, or it has not written one,
  // or this data directory is missing.
  CacheLockOnly,
  // Neither lock at its name, but this program's service holds a lock file of the lock file's
  // name that was removed (the data directory or its state folder deleted under it).
  RemovedLockFile,
  // Neither lock at its name, but this program's service, started for this data directory,
  // holds its lock file under another name now: the data directory was moved (`mv zubra
  // zubra.bak`), or its state folder.
  MovedLockFile,
  OtherDataDir,  // only the cache folder's lock, by the service of another data directory
};

// The executables a service of this program runs from (ZUB_SERVICE_EXE, the running one).
struct ServicePrograms {
  std::vector<std::filesystem::path> executables;
};

// How a look at the locks goes.
struct LookOptions {
  // Read only to name a holder that none of this user's processes is.
  platform::LockListOpener lock_list = platform::open_proc_locks;
  platform::LookExpired expired;  // the caller's deadline, looked at inside the look
  ServicePrograms programs;
};

struct LockLook {
  Holder holder = Holder::None;
  // RemovedLockFile, MovedLockFile: the service that holds the lock file, and that file's name
  // as the kernel gives it now.
  pid_t service = 0;
  std::filesystem::path held_lock_file;
};

// The lock file first, and whether it is held is asked of it alone; the lock of `cache` (the
// cache folder; empty: none) only while that is free, whose note tells whose it is. Only when
// the lock file is missing and no cache folder's lock is there either (a fresh data directory,
// or one removed or moved under its service), or when the note cannot be compared (this data
// directory missing), are processes looked into: the services of this program running as this
// user, for one that holds a lock file of this data directory, removed or moved. The kernel's
// list of locks is not read. Throws the lock files' CoreError
// (platform::FileLock::held_elsewhere) and the Timeout of an expired look.
LockLook look_at_locks(const std::filesystem::path& data_dir, const std::filesystem::path& cache,
                       const LookOptions& options);
inline Holder lock_holder(const std::filesystem::path& data_dir, const std::filesystem::path& cache,
                          const LookOptions& options = {}) {
  return look_at_locks(data_dir, cache, options).holder;
}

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
  // RemovedLockFile, MovedLockFile: the lock file the service holds, opened for reading
  // through its descriptor, so that whether it let go is asked of the file itself.
  platform::UniqueFd held_file;
};

// The holder of the lock `seen` names (LockFile: the lock file; CacheLockOnly: the cache
// folder's lock; RemovedLockFile, MovedLockFile: the service the look found), pinned before it
// is looked at so that what is found holds for it alone. The lock file's note names its holder
// first; then this user's processes are looked into (a lock left to a child by a taker that
// ended is found so); only when none of them holds it is the kernel's list of locks read, once,
// its lines picked by the lock file's device and inode, to name another user's taker without
// looking into it. Not this process. The caller looks whether it is still alive() before it
// acts. Throws only the Timeout of an expired look.
PinnedHolder pin_lock_holder(const std::filesystem::path& data_dir, const std::filesystem::path& cache,
                             const LockLook& seen, const LookOptions& options);

// "the lock is held by process {pid} ({name}), which is not a zubra3-cli service"
std::string not_a_service(pid_t pid, const std::string& name);

// Whether `holder` has held the lock file for `window` at least: its process has run that long,
// and the lock file was written (by the service as it took the lock) that long ago. False when
// that cannot be told.
bool lock_held_for(const std::filesystem::path& data_dir, const platform::PinnedProcess& holder,
                   std::chrono::milliseconds window);

}  // namespace zub::service
