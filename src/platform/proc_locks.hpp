// Who holds a flock, as /proc shows it: /proc/locks names the process that took each lock, and
// the lock lines of /proc/PID/fdinfo show which open files hold one now.
#pragma once

#include <sys/types.h>  // pid_t

#include <filesystem>
#include <vector>

namespace zub::platform {

// The processes /proc/locks names for a flock taken on the file `path` (a symlink not followed),
// matched by its inode alone (an overlay file system names the device of the file under it).
// Each took such a lock once; whether it holds this file's lock now only holds_flock tells.
// Empty when none is listed or the list cannot be read. Never throws.
std::vector<pid_t> flock_takers(const std::filesystem::path& path) noexcept;

// Whether process `pid` has the file `path` open (a symlink not followed) through an open file
// that holds a flock on it, as the lock lines of its fdinfo show (/proc/locks names only the
// process that took a lock, which need not hold it any more). False when it cannot be told: no
// such process, or not ours to look at. Never throws.
bool holds_flock(pid_t pid, const std::filesystem::path& path) noexcept;

// Whether process `pid` holds a flock through an open file the kernel names `name` (an absolute
// path without symlinks, as kernel_name() gives it) or, once that file was removed, `name` and
// " (deleted)": so a lock whose file, or whose folder, was removed is still found. False when
// it cannot be told, as for holds_flock. Never throws.
bool holds_flock_named(pid_t pid, const std::filesystem::path& name) noexcept;
// The processes /proc/locks lists for which holds_flock_named holds. Never throws.
std::vector<pid_t> flock_holders_named(const std::filesystem::path& name) noexcept;

// `path` as /proc names a file opened through it: absolute, its symlinks, "." and ".." resolved
// as far as it exists; `path` itself when that fails, empty when out of memory. Never throws.
std::filesystem::path kernel_name(const std::filesystem::path& path) noexcept;

}  // namespace zub::platform
