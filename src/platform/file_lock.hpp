// An exclusive advisory lock (flock) on a file, held for as long as its object lives.
#pragma once

#include <sys/types.h>  // pid_t

#include <filesystem>

namespace zub::platform {

// Closing the file releases the lock, and so does the end of the process however it ends, so a
// crashed holder never leaves the lock taken. Locks of two open files conflict even within one
// process.
class FileLock {
 public:
  // Opens `path`, created 0600 when missing, without locking it yet. The file itself: a symlink
  // in its place is not followed, and anything but a regular file is refused. Throws
  // CoreError: Config "{path} is not a regular file; remove it so that a new lock file is
  // made", Io when it cannot be opened.
  explicit FileLock(const std::filesystem::path& path);

  // A lock on the folder `path` itself (which must exist), not yet taken: it stays with the
  // folder whatever is removed from inside it. Throws CoreError (Io).
  static FileLock on_folder(const std::filesystem::path& path);

  // Takes the lock without waiting: true once this object holds it, false while another open
  // file does. Throws CoreError (Io) when locking fails otherwise.
  bool try_lock();
  bool held() const noexcept { return held_; }
  // Keeps the file open, and the lock with it, for the rest of the process: its end releases
  // it. The object lets go of the file.
  void keep_until_exit() noexcept { fd_ = -1; }
  // Whether `path` still names the file this object opened (it may have been removed, or
  // another file put in its place), as the path itself shows, a symlink not followed.
  bool is_file_at(const std::filesystem::path& path) const noexcept;

  // Whether another open file holds the lock on `path` right now; false when there is no such
  // file. Takes and drops the lock for a moment when it is free. Throws CoreError: the Config
  // error above for a path that is not a regular file, Io when the file cannot be opened (a
  // missing file aside) or locked.
  static bool held_elsewhere(const std::filesystem::path& path);

  // Whether process `pid` has `path` open through a file that holds its lock, as the lock lines
  // of /proc/PID/fdinfo show (/proc/locks names only the process that took a lock, which need
  // not hold it any more). False when it cannot be told: no such process, or not ours to look
  // at. Never throws.
  static bool held_by(const std::filesystem::path& path, pid_t pid) noexcept;

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), held_(other.held_) {
    other.fd_ = -1;
    other.held_ = false;
  }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  struct AdoptFd {};
  FileLock(AdoptFd, int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
  bool held_ = false;
};

}  // namespace zub::platform
