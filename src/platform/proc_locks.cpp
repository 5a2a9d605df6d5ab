// /proc/locks, /proc/PID/fd and /proc/PID/fdinfo, read for the lock holder.
#include "platform/proc_locks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace zub::platform {

namespace {

namespace fs = std::filesystem;

// The kernel's mark on the name of an open file whose name was removed.
constexpr std::string_view kRemovedMark = " (deleted)";

bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A held flock shows in the fdinfo of every descriptor of the open file that holds it.
bool fdinfo_shows_flock(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
  }
  return false;
}

struct FlockLine {
  pid_t pid;
  unsigned long long inode;
};

// The flocks /proc/locks lists: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF". Waiters'
// lines carry "->" after the number and hold nothing.
std::vector<FlockLine> listed_flocks() {
  std::vector<FlockLine> flocks;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, mode, access, device;
    long long pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK" || !(fields >> mode >> access >> pid >> device)) continue;
    const size_t inode_at = device.rfind(':');
    if (inode_at == std::string::npos || pid <= 0) continue;
    flocks.push_back({static_cast<pid_t>(pid), std::strtoull(device.c_str() + inode_at + 1, nullptr, 10)});
  }
  return flocks;
}

// Whether one of the descriptors of process `pid` that `opens` accepts (given the descriptor's
// path in /proc/PID/fd) is of an open file that holds a flock. False when it cannot be told.
template <typename Opens>
bool descriptor_holds_flock(pid_t pid, Opens&& opens) noexcept {
  if (pid <= 0) return false;
  try {
    const fs::path process = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    for (fs::directory_iterator it(process / "fd", error), end; !error && it != end; it.increment(error)) {
      if (opens(it->path()) && fdinfo_shows_flock(process / "fdinfo" / it->path().filename())) return true;
    }
  } catch (const std::exception&) {
    // Out of memory while looking: nothing could be told.
  }
  return false;
}

}  // namespace

std::vector<pid_t> flock_takers(const fs::path& path) noexcept {
  std::vector<pid_t> pids;
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return pids;
  try {
    for (const FlockLine& flock : listed_flocks()) {
      if (flock.inode == target.st_ino) pids.push_back(flock.pid);
    }
  } catch (const std::exception&) {
    // Out of memory while reading: what was found so far.
  }
  return pids;
}

bool holds_flock(pid_t pid, const fs::path& path) noexcept {
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  return descriptor_holds_flock(pid, [&](const fs::path& descriptor) {
    struct stat info {};
    return ::stat(descriptor.c_str(), &info) == 0 && same_file(info, target);
  });
}

bool holds_flock_named(pid_t pid, const fs::path& name) noexcept {
  try {
    const std::string named = name.string();
    const std::string removed = named + std::string(kRemovedMark);
    return descriptor_holds_flock(pid, [&](const fs::path& descriptor) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(descriptor, unreadable).string();
      return !unreadable && (target == named || target == removed);
    });
  } catch (const std::exception&) {
    return false;  // out of memory: nothing could be told
  }
}

std::vector<pid_t> flock_holders_named(const fs::path& name) noexcept {
  std::vector<pid_t> pids;
  try {
    std::vector<pid_t> listed;
    for (const FlockLine& flock : listed_flocks()) listed.push_back(flock.pid);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    for (const pid_t pid : listed) {
      if (holds_flock_named(pid, name)) pids.push_back(pid);
    }
  } catch (const std::exception&) {
    // Out of memory while looking: what was found so far.
  }
  return pids;
}

fs::path kernel_name(const fs::path& path) noexcept {
  try {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? path : resolved;
  } catch (const std::exception&) {
    return {};  // out of memory
  }
}

}  // namespace zub::platform
