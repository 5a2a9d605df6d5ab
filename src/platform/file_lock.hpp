// An exclusive advisory lock (flock) on a file, held for as long as its object lives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.hpp"

namespace zub::platform {

class HeldFolder;

// Closing the file releases the lock, and so does the end of the process however it ends, so a
// crashed holder never leaves the lock taken. Locks of two open files conflict even within one
// process. A lock file is opened for reading and writing to be held: an NFS client emulates
// flock with byte-range locks, and grants an exclusive one only on a file open for writing.
// Every error names the lock file.
class FileLock {
 public:
  // Opens `path`, created 0600 when missing, without locking it yet. The file itself: a symlink
  // in its place is not followed, and anything but a regular file is refused. Throws
  // CoreError: Config "{path} is not a regular file; remove it so that a new lock file is
  // made", Io "cannot open {path}: {system text}" (the system's error code kept).
  explicit FileLock(const std::filesystem::path& path);
  // The same for the file `name` in `folder`, opened through the folder's descriptor.
  static FileLock in_folder(const HeldFolder& folder, const std::string& name);

  // Takes the lock without waiting: true once this object holds it, false while another open
  // file does. Throws CoreError: Config "cannot lock {path}: {system text}; kLocalDiskAdvice"
  // when the file system refuses locks, Io "cannot lock {path}: {system text}" otherwise.
  bool try_lock();
  bool held() const noexcept { return held_; }
  // Replaces the file's content with `text`, for whoever looks at the lock. Throws CoreError:
  // Io "cannot write {path}: {system text}".
  void write_note(std::string_view text);
  // Keeps the file open, and the lock with it, for the rest of the process: its end releases
  // it. The object lets go of the file.
  void keep_until_exit() noexcept { (void)fd_.release(); }
  // Whether `path` still names the file this object opened (it may have been removed, or
  // another file put in its place), as the path itself shows, a symlink not followed.
  bool is_file_at(const std::filesystem::path& path) const noexcept;
  // The same for the name `name` in `folder`.
  bool is_file_in(const HeldFolder& folder, const std::string& name) const noexcept;

  // Whether another open file holds the lock on `path` right now; false when there is no such
  // file, which is never created. Looks through a descriptor open for reading only, with a
  // shared lock taken and dropped at once when the lock is free: that works on a read-only file
  // system, on a lock file the user may not write, and on NFS, which grants a shared lock there;
  // and two looks at once do not take each other for a holder. Throws CoreError: the Config
  // errors above for a path that is not a regular file and for a file system that refuses
  // locks, Io "cannot open {path}: ..." (a missing file aside) or "cannot lock {path}: ...".
  static bool held_elsewhere(const std::filesystem::path& path);
  // The same for the file `name` in `folder`.
  static bool held_elsewhere_in(const HeldFolder& folder, const std::string& name);
  // The same for the file open as `fd`, however it is named now: a shared lock taken and dropped
  // at once. False also when the lock cannot be looked at that way. Never throws.
  static bool held_through(int fd) noexcept;

  FileLock(FileLock&& other) noexcept
      : path_(std::move(other.path_)), fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}
  FileLock& operator=(FileLock&& other) noexcept;

 private:
  FileLock(std::filesystem::path path, UniqueFd fd) noexcept : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;  // for messages
  UniqueFd fd_;
  bool held_ = false;
};

// The error of a lock that the file system refuses (as NFS without its lock service does):
// Config "cannot lock {path}: {system text}; {kLocalDiskAdvice}".
inline constexpr std::string_view kLocalDiskAdvice =
    "this file system does not take the file locks the service needs: keep the data directory (--data-dir or "
    "ZUB_DATA_DIR) and the cache folder (ZUBRA_CACHE_DIR) on a local disk";

}  // namespace zub::platform
