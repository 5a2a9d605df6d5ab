// /proc/locks, /proc/PID/fd and /proc/PID/fdinfo, read for the lock holder.
#include "platform/proc_locks.hpp"

#include <dirent.h>  // opendir, readdir
#include <fcntl.h>
#include <linux/magic.h>  // OVERLAYFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC
#include <sys/statfs.h>   // fstatfs
#include <sys/sysmacros.h>  // major, minor
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/core_error.hpp"

namespace zub::platform {

namespace {

namespace fs = std::filesystem;

// The kernel's mark on the name of an open file whose name was removed.
constexpr std::string_view kRemovedMark = " (deleted)";
// The kernel hands /proc/locks out a page at a time, each read walking the list from its start.
constexpr size_t kReadBytes = 64 * 1024;
// Directory entries looked at between two looks at the deadline.
constexpr int kEntriesPerDeadlineLook = 64;

bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr std::string_view kListTooSlow = "the kernel's list of locks (/proc/locks) took too long to read";
constexpr std::string_view kWalkTooSlow = "looking through the processes for the lock's holder took too long";

void stop_if_expired(const LookExpired& expired, std::string_view what = kWalkTooSlow) {
  if (expired && expired()) throw base::CoreError(base::ErrorKind::Timeout, std::string(what));
}

fs::path proc_path(pid_t pid) { return fs::path("/proc") / std::to_string(pid); }

// A held flock shows in the fdinfo of every descriptor of the open file that holds it.
bool fdinfo_shows_flock(const fs::path& fdinfo) {
  std::ifstream in(fdinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("lock:") && line.find(" FLOCK ") != std::string::npos) return true;
  }
  return false;
}

template <typename Number>
bool parse_number(std::string_view text, Number& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF". Waiters' lines carry "->" after the number
// and hold nothing.
std::optional<FlockLine> parse_flock_line(std::string_view line) {
  std::string_view fields[6];
  size_t count = 0;
  while (count < 6) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    line.remove_prefix(start);
    const size_t end = std::min(line.find(' '), line.size());
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  if (fields[1] != "FLOCK") return std::nullopt;
  FlockLine flock;
  const std::string_view device = fields[5];
  const size_t first = device.find(':');
  const size_t second = device.find(':', first == std::string_view::npos ? 0 : first + 1);
  if (second == std::string_view::npos || !parse_number(fields[4], flock.pid, 10) || flock.pid <= 0 ||
      !parse_number(device.substr(0, first), flock.major, 16) ||
      !parse_number(device.substr(first + 1, second - first - 1), flock.minor, 16) ||
      !parse_number(device.substr(second + 1), flock.inode, 10)) {
    return std::nullopt;
  }
  return flock;
}

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Calls `each` with the name of every entry of `folder` but "." and "..", looking at `expired`
// every few entries; nothing when the folder cannot be opened.
template <typename Each>
void for_each_entry(const fs::path& folder, const LookExpired& expired, Each&& each) {
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(folder.c_str()));
  if (!listing) return;
  for (int seen = 1;; ++seen) {
    if (seen % kEntriesPerDeadlineLook == 0) stop_if_expired(expired);
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(name);
  }
}

}  // namespace

UniqueFd open_proc_locks() noexcept { return UniqueFd(::open("/proc/locks", O_RDONLY | O_CLOEXEC)); }

std::vector<FlockLine> read_flock_lines(const LockListOpener& open, const LookExpired& expired) {
  std::vector<FlockLine> flocks;
  const UniqueFd list = open();
  if (!list) return flocks;
  std::string buffer(kReadBytes, '\0');
  std::string partial;
  for (;;) {
    stop_if_expired(expired, kListTooSlow);
    const ssize_t got = ::read(list.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    partial.append(buffer, 0, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      if (const auto flock = parse_flock_line(std::string_view(partial).substr(start, end - start))) {
        flocks.push_back(*flock);
      }
    }
    partial.erase(0, start);
  }
  return flocks;
}

std::optional<LockFileId> lock_file_id(int fd) noexcept {
  struct stat info {};
  struct statfs disk {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  LockFileId id{info.st_dev, info.st_ino, true};
  if (::fstatfs(fd, &disk) == 0) {
    id.device_named = disk.f_type != OVERLAYFS_SUPER_MAGIC && disk.f_type != static_cast<decltype(disk.f_type)>(BTRFS_SUPER_MAGIC);
  }
  return id;
}

std::vector<pid_t> takers_of(const std::vector<FlockLine>& lines, const LockFileId& file) {
  std::vector<pid_t> pids;
  std::unordered_set<pid_t> seen;
  for (const FlockLine& line : lines) {
    if (line.inode != file.inode) continue;
    if (file.device_named && (line.major != major(file.device) || line.minor != minor(file.device))) continue;
    if (seen.insert(line.pid).second) pids.push_back(line.pid);
  }
  return pids;
}

std::optional<uid_t> process_owner(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  try {
    struct stat info {};
    if (::stat(proc_path(pid).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory
  }
}

std::vector<pid_t> processes_of(uid_t uid, const LookExpired& expired) {
  std::vector<pid_t> pids;
  for_each_entry("/proc", expired, [&](std::string_view name) {
    pid_t pid = 0;
    if (!parse_number(name, pid, 10) || pid <= 0) return;
    if (process_owner(pid) == uid) pids.push_back(pid);
  });
  return pids;
}

bool holds_flock(pid_t pid, const struct stat& file, const LookExpired& expired) {
  if (pid <= 0) return false;
  const fs::path process = proc_path(pid);
  bool holds = false;
  for_each_entry(process / "fd", expired, [&](std::string_view fd) {
    struct stat info {};
    if (holds || ::stat((process / "fd" / fd).c_str(), &info) != 0 || !same_file(info, file)) return;
    holds = fdinfo_shows_flock(process / "fdinfo" / fd);
  });
  return holds;
}

bool holds_flock(pid_t pid, const fs::path& path) {
  struct stat target {};
  if (::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  return holds_flock(pid, target);
}

std::vector<HeldLockFile> held_lock_files(pid_t pid, const std::string& file_name, const LookExpired& expired) {
  std::vector<HeldLockFile> held;
  if (pid <= 0) return held;
  const fs::path process = proc_path(pid);
  for_each_entry(process / "fd", expired, [&](std::string_view fd) {
    std::error_code unreadable;
    std::string target = fs::read_symlink(process / "fd" / fd, unreadable).string();
    if (unreadable || !target.starts_with('/')) return;
    const bool removed = target.ends_with(kRemovedMark);
    if (removed) target.resize(target.size() - kRemovedMark.size());
    HeldLockFile file{0, fs::path(target), removed};
    if (file.name.filename() != file_name || !parse_number(fd, file.fd, 10)) return;
    if (fdinfo_shows_flock(process / "fdinfo" / fd)) held.push_back(std::move(file));
  });
  return held;
}

UniqueFd open_descriptor_of(pid_t pid, int fd) noexcept {
  try {
    UniqueFd opened(::open((proc_path(pid) / "fd" / std::to_string(fd)).c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!opened || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    return opened;
  } catch (const std::exception&) {
    return UniqueFd();  // out of memory
  }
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
