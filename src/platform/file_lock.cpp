// flock(2) on a file of its own open file description.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"

namespace zub::platform {

namespace {

base::CoreError errno_error(int error) { return base::CoreError::io(std::error_code(error, std::system_category())); }

// True when the lock was taken, false when another open file holds it.
bool lock_without_waiting(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return false;
    if (error != EINTR) throw errno_error(error);
  }
  return true;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode)) {
  if (fd_ < 0) throw errno_error(errno);
}

bool FileLock::try_lock() {
  if (!held_) held_ = lock_without_waiting(fd_);
  return held_;
}

bool FileLock::held_elsewhere(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw errno_error(errno);
  }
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
