// Who holds a flock, as /proc shows it: /proc/locks names the process that took each lock, and
// the lock lines of /proc/PID/fdinfo show which open files hold one now. Reading /proc/locks
// costs time with the number of locks the whole machine holds, and takes the kernel's lock
// list meanwhile: it is read once for a look that nothing else can answer, never polled.
#pragma once

#include <sys/stat.h>   // struct stat
#include <sys/types.h>  // pid_t, uid_t

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zub::platform {

// Whether a look must end now: its caller's deadline has passed. Empty: it never must.
using LookExpired = std::function<bool()>;

// Opens the kernel's list of locks for reading: open_proc_locks, or a stand-in in tests. None
// when it cannot be opened.
using LockListOpener = std::function<UniqueFd()>;
UniqueFd open_proc_locks() noexcept;

// A flock as the list shows it: the process that took it and the file's device and inode.
struct FlockLine {
  pid_t pid = 0;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
};

// The flocks held now (waiters left out), read once through `open`. Empty when the list cannot
// be read. Throws CoreError: Timeout "the kernel's list of locks (/proc/locks) took too long to
// read" once `expired` says so between two reads.
std::vector<FlockLine> read_flock_lines(const LockListOpener& open, const LookExpired& expired);

// A lock file as its lock lines name it.
struct LockFileId {
  dev_t device = 0;
  ino_t inode = 0;
  // Whether lock lines name the device stat gives: an overlay file system names the device of
  // the file under it, and btrfs that of the whole file system rather than the subvolume's.
  bool device_named = true;
};
// The identity of the open file `fd`; nullopt when it cannot be told.
std::optional<LockFileId> lock_file_id(int fd) noexcept;
// The processes of `lines` that took a flock on `file`, each once, in the list's order.
std::vector<pid_t> takers_of(const std::vector<FlockLine>& lines, const LockFileId& file);

// The owner of /proc/PID: the process's effective user (root for one that is not dumpable);
// nullopt when there is no such process. Never throws.
std::optional<uid_t> process_owner(pid_t pid) noexcept;
// The processes whose /proc/PID `uid` owns. Throws CoreError: Timeout "looking through the
// processes for the lock's holder took too long" once `expired` says so; so do the walks below.
std::vector<pid_t> processes_of(uid_t uid, const LookExpired& expired);

// Whether process `pid` holds a flock through an open file of `file` (stat's device and inode),
// as the lock lines of its fdinfo show (/proc/locks names only the process that took a lock,
// which need not hold it any more). False when it cannot be told: no such process, or not ours
// to look at.
bool holds_flock(pid_t pid, const struct stat& file, const LookExpired& expired = {});
// The same for the file `path` is now (a symlink not followed); false when there is none.
bool holds_flock(pid_t pid, const std::filesystem::path& path);

// A descriptor of another process through which it holds a flock on a file of a given name.
struct HeldLockFile {
  int fd = -1;                  // its number in that process
  std::filesystem::path name;   // the file's name as the kernel gives it, without the mark
  bool removed = false;         // the kernel marks it " (deleted)": the file or its folder went
};
// The descriptors of process `pid` holding a flock on a file named `file_name` (a name in a
// folder, such as service.lock), wherever that file is now or was when it was removed. Empty
// when it cannot be told.
std::vector<HeldLockFile> held_lock_files(pid_t pid, const std::string& file_name, const LookExpired& expired);
// Process `pid`'s descriptor `fd` opened again, for reading only, through /proc/PID/fd; none
// when it cannot be, or when it is not a regular file.
UniqueFd open_descriptor_of(pid_t pid, int fd) noexcept;

// `path` as /proc names a file opened through it: absolute, its symlinks, "." and ".." resolved
// as far as it exists; `path` itself when that fails, empty when out of memory. Never throws.
std::filesystem::path kernel_name(const std::filesystem::path& path) noexcept;

}  // namespace zub::platform
