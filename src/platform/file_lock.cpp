// flock(2) on a file of its own open file description.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"

namespace zub::platform {

namespace {

base::CoreError errno_error(int error) { return base::CoreError::io(std::error_code(error, std::system_category())); }

base::CoreError not_a_regular_file(const std::filesystem::path& path) {
  return base::CoreError(base::ErrorKind::Config,
                         fmt::format("{} is not a regular file; remove it so that a new lock file is made", path.string()));
}

// Opens the lock file itself: a symlink in its place could make another process's lock pass
// for the service's, and the open of a FIFO would wait for a writer.
int open_lock_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kPrivateFileMode);
  if (fd < 0) {
    if (errno == ELOOP) throw not_a_regular_file(path);
    if ((errno == ENOENT || errno == ENOTDIR) && (flags & O_CREAT) == 0) return -1;
    throw errno_error(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    throw errno_error(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw not_a_regular_file(path);
  }
  return fd;
}

// True when the lock was taken, false when another open file holds it.
bool lock_without_waiting(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return false;
    if (error != EINTR) throw errno_error(error);
  }
  return true;
}

// A held flock shows in the fdinfo of every descriptor of the open file that holds it.
bool fdinfo_shows_flock(const std::filesystem::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path) : fd_(open_lock_file(path, O_RDWR | O_CREAT)) {}

FileLock FileLock::on_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errno_error(errno);
  return FileLock(AdoptFd{}, fd);
}

bool FileLock::is_file_at(const std::filesystem::path& path) const noexcept {
  struct stat named {};
  struct stat held {};
  return fd_ >= 0 && ::lstat(path.c_str(), &named) == 0 && ::fstat(fd_, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

bool FileLock::try_lock() {
  if (!held_) held_ = lock_without_waiting(fd_);
  return held_;
}

bool FileLock::held_elsewhere(const std::filesystem::path& path) {
  const int fd = open_lock_file(path, O_RDONLY);
  if (fd < 0) return false;  // no lock file: nobody holds it
  bool taken = false;
  try {
    taken = lock_without_waiting(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);  // drops the lock when it was taken
  return !taken;
}

bool FileLock::held_by(const std::filesystem::path& path, pid_t pid) noexcept {
  struct stat target {};
  if (pid <= 0 || ::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  try {
    const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (std::filesystem::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
      struct stat info {};
      if (::stat(it->path().c_str(), &info) != 0 || info.st_dev != target.st_dev || info.st_ino != target.st_ino) {
        continue;
      }
      if (fdinfo_shows_flock(process / "fdinfo" / it->path().filename())) return true;
    }
  } catch (const std::exception&) {
    // Out of memory while looking: nothing could be told.
  }
  return false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    held_ = other.held_;
    other.fd_ = -1;
    other.held_ = false;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zub::platform
