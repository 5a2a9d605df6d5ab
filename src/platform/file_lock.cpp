// flock(2) on a file of its own open file description.
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/held_folder.hpp"

namespace zub::platform {

namespace {

constexpr int kLockFileFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

base::CoreError errno_error(int error) { return base::CoreError::io(std::error_code(error, std::system_category())); }

base::CoreError not_a_regular_file(const std::filesystem::path& path) {
  return base::CoreError(base::ErrorKind::Config,
                         fmt::format("{} is not a regular file; remove it so that a new lock file is made", path.string()));
}

// What an open of a lock file gave: none for a missing file, when that is no error.
UniqueFd checked_lock_file(const std::filesystem::path& path, UniqueFd fd, int error, bool missing_is_fine) {
  if (!fd) {
    if (error == ELOOP) throw not_a_regular_file(path);
    if ((error == ENOENT || error == ENOTDIR) && missing_is_fine) return fd;
    throw errno_error(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw errno_error(errno);
  if (!S_ISREG(info.st_mode)) throw not_a_regular_file(path);
  return fd;
}

// Opens the lock file itself: a symlink in its place could make another process's lock pass
// for the service's, and the open of a FIFO would wait for a writer.
UniqueFd open_lock_file(const std::filesystem::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), kLockFileFlags | flags, kPrivateFileMode));
  const int error = errno;
  return checked_lock_file(path, std::move(fd), error, (flags & O_CREAT) == 0);
}

// A lock that the file system cannot take at all: no use waiting for it.
bool refused_by_file_system(int error) {
  return error == ENOLCK || error == EBADF || error == ENOSYS || error == EOPNOTSUPP;
}

// True when the lock was taken, false when another open file holds it.
bool lock_without_waiting(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return false;
    if (refused_by_file_system(error)) {
      throw base::CoreError(base::ErrorKind::Config,
                            fmt::format("cannot lock {}: {}; {}", path.string(),
                                        std::error_code(error, std::system_category()).message(), kLocalDiskAdvice));
    }
    if (error != EINTR) throw errno_error(error);
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

FileLock::FileLock(const std::filesystem::path& path) : path_(path), fd_(open_lock_file(path, O_CREAT)) {}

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
  if (!held_) held_ = lock_without_waiting(fd_.get(), path_);
  return held_;
}

void FileLock::write_note(std::string_view text) {
  // A full disk refuses the note: the error names the lock file, as every failed write does.
  const auto note_error = [&](int error) {
    const std::error_code code(error, std::system_category());
    return base::CoreError::io(code, fmt::format("cannot write {}: {}", path_.string(), code.message()));
  };
  if (::ftruncate(fd_.get(), 0) != 0) throw note_error(errno);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw note_error(errno);
    }
    written += static_cast<size_t>(n);
  }
}

bool FileLock::held_elsewhere(const std::filesystem::path& path) {
  const UniqueFd fd = open_lock_file(path, 0);
  if (!fd) return false;  // no lock file: nobody holds it
  // Closing the file drops the lock when it was taken.
  return !lock_without_waiting(fd.get(), path);
}

bool FileLock::held_by(const std::filesystem::path& path, pid_t pid) noexcept {
  struct stat target {};
  if (pid <= 0 || ::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  try {
    const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (std::filesystem::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
      struct stat info {};
      if (::stat(it->path().c_str(), &info) != 0 || !same_file(info, target)) continue;
      if (fdinfo_shows_flock(process / "fdinfo" / it->path().filename())) return true;
    }
  } catch (const std::exception&) {
    // Out of memory while looking: nothing could be told.
  }
  return false;
}

std::vector<pid_t> FileLock::lock_takers(const std::filesystem::path& path) noexcept {
  std::vector<pid_t> pids;
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return pids;
  try {
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; waiters' lines carry "->" after the
    // number and hold nothing.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
      std::istringstream fields(line);
      std::string number, type, mode, access, device;
      long long pid = 0;
      if (!(fields >> number >> type) || type != "FLOCK" || !(fields >> mode >> access >> pid >> device)) continue;
      const size_t inode_at = device.rfind(':');
      if (inode_at == std::string::npos || pid <= 0) continue;
      if (std::strtoull(device.c_str() + inode_at + 1, nullptr, 10) != target.st_ino) continue;
      pids.push_back(static_cast<pid_t>(pid));
    }
  } catch (const std::exception&) {
    // Out of memory while reading: what was found so far.
  }
  return pids;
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
