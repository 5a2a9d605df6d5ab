// flock(2) on a file of its own open file description.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/held_folder.hpp"

namespace zub::platform {

namespace {

constexpr int kLockFileFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kLookFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// "cannot {what} {path}: {system text}", the code kept for callers that tell a read-only file
// system from other failures.
base::CoreError named_error(std::string_view what, const std::filesystem::path& path, int error) {
  const std::error_code code(error, std::system_category());
  return base::CoreError::io(code, fmt::format("cannot {} {}: {}", what, path.string(), code.message()));
}

base::CoreError not_a_regular_file(const std::filesystem::path& path) {
  return base::CoreError(base::ErrorKind::Config,
                         fmt::format("{} is not a regular file; remove it so that a new lock file is made", path.string()));
}

// What an open of a lock file gave: none for a missing file, when that is no error.
UniqueFd checked_lock_file(const std::filesystem::path& path, UniqueFd fd, int error, bool missing_is_fine) {
  if (!fd) {
    if (error == ELOOP) throw not_a_regular_file(path);
    if ((error == ENOENT || error == ENOTDIR) && missing_is_fine) return fd;
    throw named_error("open", path, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw named_error("open", path, errno);
  if (!S_ISREG(info.st_mode)) throw not_a_regular_file(path);
  return fd;
}

// Opens the lock file itself: a symlink in its place could make another process's lock pass
// for the service's, and the open of a FIFO would wait for a writer.
UniqueFd open_lock_file(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags, kPrivateFileMode));
  const int error = errno;
  return checked_lock_file(path, std::move(fd), error, (flags & O_CREAT) == 0);
}

// A lock that the file system cannot take at all: no use waiting for it.
bool refused_by_file_system(int error) {
  return error == ENOLCK || error == EBADF || error == ENOSYS || error == EOPNOTSUPP;
}

// True when the lock (`operation`: LOCK_EX or LOCK_SH) was taken, false when another open file
// holds a lock that conflicts with it.
bool lock_without_waiting(int fd, const std::filesystem::path& path, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return false;
    if (refused_by_file_system(error)) {
      throw base::CoreError(base::ErrorKind::Config,
                            fmt::format("cannot lock {}: {}; {}", path.string(),
                                        std::error_code(error, std::system_category()).message(), kLocalDiskAdvice));
    }
    if (error != EINTR) throw named_error("lock", path, error);
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) : path_(path), fd_(open_lock_file(path, kLockFileFlags | O_CREAT)) {}

FileLock FileLock::in_folder(const HeldFolder& folder, const std::string& name) {
  std::filesystem::path path = folder.path_of(name);
  UniqueFd fd = folder.open_file(name, kLockFileFlags | O_CREAT, kPrivateFileMode);
  const int error = errno;
  return FileLock(path, checked_lock_file(path, std::move(fd), error, false));
}

bool FileLock::is_file_at(const std::filesystem::path& path) const noexcept {
  struct stat named {};
  struct stat held {};
  return fd_ && ::lstat(path.c_str(), &named) == 0 && ::fstat(fd_.get(), &held) == 0 && same_file(named, held);
}

bool FileLock::is_file_in(const HeldFolder& folder, const std::string& name) const noexcept {
  struct stat named {};
  struct stat held {};
  return fd_ && folder.stat_file(name, named) && ::fstat(fd_.get(), &held) == 0 && same_file(named, held);
}

bool FileLock::try_lock() {
  if (!held_) held_ = lock_without_waiting(fd_.get(), path_, LOCK_EX);
  return held_;
}

void FileLock::write_note(std::string_view text) {
  if (::ftruncate(fd_.get(), 0) != 0) throw named_error("write", path_, errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw named_error("write", path_, errno);
    }
    written += static_cast<size_t>(n);
  }
}

bool FileLock::held_elsewhere(const std::filesystem::path& path) {
  const UniqueFd fd = open_lock_file(path, kLookFlags);
  if (!fd) return false;  // no lock file: nobody holds it
  // Closing the file drops the shared lock when it was taken.
  return !lock_without_waiting(fd.get(), path, LOCK_SH);
}

bool FileLock::held_elsewhere_in(const HeldFolder& folder, const std::string& name) {
  const std::filesystem::path path = folder.path_of(name);
  UniqueFd opened = folder.open_file(name, kLookFlags);
  const int error = errno;
  const UniqueFd fd = checked_lock_file(path, std::move(opened), error, true);
  if (!fd) return false;
  return !lock_without_waiting(fd.get(), path, LOCK_SH);
}

bool FileLock::held_through(int fd) noexcept {
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      (void)::flock(fd, LOCK_UN);  // the descriptor stays open for the next look
      return false;
    }
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

}  // namespace zub::platform
