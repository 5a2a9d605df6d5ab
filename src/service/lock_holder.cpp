// /proc/locks, /proc/PID and the cache folder's note, read for the command line.
#include "service/lock_holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>  // geteuid, getpid

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/proc_locks.hpp"
#include "platform/state_file.hpp"
#include "service/service_lock.hpp"

namespace zub::service {

namespace {

namespace fs = std::filesystem;
using base::CoreError;
using base::ErrorKind;

constexpr std::string_view kServiceProgramName = "zubra3-cli";

fs::path cache_lock_of(const fs::path& cache) { return cache / kCacheLockFileName; }

// The lock file's name as the descriptors of the service that holds it show it.
fs::path lock_file_name(const fs::path& data_dir) { return platform::kernel_name(platform::lock_path(data_dir)); }

// Whether a regular file or anything else is at `path`, a symlink not followed.
bool something_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The name of the process's program for a message: its executable's file name, else its own.
std::string program_name(const platform::PinnedProcess& process) {
  if (const std::optional<fs::path> executable = process.executable()) return executable->filename().string();
  return process.name();
}

bool is_service(const platform::PinnedProcess& process, const ServicePrograms& programs) {
  const std::optional<fs::path> executable = process.executable();
  const std::optional<std::vector<std::string>> arguments = process.arguments();
  if (!executable || !arguments || std::find(arguments->begin(), arguments->end(), "--service") == arguments->end()) {
    return false;
  }
  if (base::ascii_lower(executable->stem().string()) == kServiceProgramName) return true;
  return std::any_of(programs.executables.begin(), programs.executables.end(),
                     [&](const fs::path& program) { return platform::kernel_name(program) == *executable; });
}

}  // namespace

namespace {

struct HeldElsewhere {
  LockLook look;
  int fd = -1;  // the holder's descriptor of it
};

// The lock file of this data directory that `pid`, a service of this program, holds under
// another name or removed, with the look's outcome; none when it holds none.
std::optional<HeldElsewhere> held_elsewhere_by(pid_t pid, const fs::path& data_dir, const LookOptions& options) {
  const fs::path name = lock_file_name(data_dir);
  const fs::path started_for = platform::kernel_name(data_dir);
  for (const platform::HeldLockFile& held : platform::held_lock_files(pid, platform::kLockFileName, options.expired)) {
    if (held.name == name) {
      // Taken again at its name since the lock file was looked at.
      return HeldElsewhere{{held.removed ? Holder::RemovedLockFile : Holder::LockFile, pid, held.name}, held.fd};
    }
    const std::optional<std::string> text = platform::read_state_file(platform::open_descriptor_of(pid, held.fd));
    const std::optional<HolderNote> note = text ? parse_holder_note(*text) : std::nullopt;
    if (!note || note->data_dir != started_for) continue;
    return HeldElsewhere{{held.removed ? Holder::RemovedLockFile : Holder::MovedLockFile, pid, held.name}, held.fd};
  }
  return std::nullopt;
}

// Calls `each` with every service of this program running as this user but this process,
// pinned, until it returns true. Only the user's own processes are looked at: another user's
// are not ours to look into, and the kernel's list of locks, which would name every taker, costs
// time with every lock of the machine (another user's hundred thousand take seconds to list).
template <typename Each>
void for_each_own_service(const LookOptions& options, Each&& each) {
  for (const pid_t pid : platform::processes_of(::geteuid(), options.expired)) {
    if (pid == ::getpid()) continue;
    const std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(pid);
    if (process && is_service(*process, options.programs) && each(pid, *process)) return;
  }
}

// The service of this program, running as this user, that holds a lock file of this data
// directory, removed or moved.
LockLook service_holding_elsewhere(const fs::path& data_dir, const LookOptions& options) {
  LockLook look;
  for_each_own_service(options, [&](pid_t pid, const platform::PinnedProcess& process) {
    std::optional<HeldElsewhere> found = held_elsewhere_by(pid, data_dir, options);
    if (!found || !process.alive()) return false;
    look = std::move(found->look);
    return true;
  });
  return look;
}

}  // namespace

// Whose the held cache folder's lock is, as its note tells: the service writes it as it takes
// the lock and again when it makes its data directory again. One that has not written it yet is
// taken for this data directory's. The note tells also when the data directory's state folder
// was renamed under its service, whose lock file then has another name. Where the note names
// another data directory, or this one is missing (deleted under its service, which makes it
// again at once; moved away; or never made), the holder tells: the note may be from before the
// service made this data directory again. A service of this user's that holds a lock file of
// this data directory, removed or moved, is its own; any other holder is another data
// directory's.
LockLook cache_lock_holder(const fs::path& data_dir, const fs::path& cache_lock, const LookOptions& options) {
  LockLook look;
  look.holder = Holder::CacheLockOnly;
  const std::optional<std::string> note = platform::read_state_file(cache_lock);
  if (!note || note->empty()) return look;
  const std::optional<std::string> mine = data_dir_note(data_dir);
  if (note == mine) return look;
  if (mine) look.holder = Holder::OtherDataDir;
  struct stat target {};
  if (::lstat(cache_lock.c_str(), &target) != 0) return look;
  look.holder = Holder::OtherDataDir;
  for_each_own_service(options, [&](pid_t pid, const platform::PinnedProcess&) {
    if (!platform::holds_flock(pid, target, options.expired)) return false;
    if (const std::optional<HeldElsewhere> held = held_elsewhere_by(pid, data_dir, options)) {
      look.holder = Holder::CacheLockOnly;
      if (held->look.holder == Holder::MovedLockFile) look = held->look;
    }
    return true;
  });
  return look;
}

LockLook look_at_locks(const fs::path& data_dir, const fs::path& cache, const LookOptions& options) {
  const fs::path lock = platform::lock_path(data_dir);
  const auto seen = [](Holder holder) {
    LockLook look;
    look.holder = holder;
    return look;
  };
  if (platform::FileLock::held_elsewhere(lock)) return seen(Holder::LockFile);
  if (!cache.empty() && platform::FileLock::held_elsewhere(cache_lock_of(cache))) {
    return cache_lock_holder(data_dir, cache_lock_of(cache), options);
  }
  // A free lock file at its name, or a free cache folder's lock at its name: a service that
  // holds a removed one makes it again, or is looked at through its cache folder's. A fresh
  // data directory has neither, and pays for this look once.
  if (something_at(lock) || (!cache.empty() && something_at(cache_lock_of(cache)))) return LockLook{};
  return service_holding_elsewhere(data_dir, options);
}

LockFileGap lock_file_gap(const fs::path& data_dir) {
  const auto look = [](const fs::path& path, struct stat& info, bool follow) {
    return (follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0 ? 0 : errno;
  };
  const auto cannot_look = [](const fs::path& path, int error) {
    return LockFileGap{fmt::format("{} cannot be looked at: {}", path.string(),
                                   std::error_code(error, std::system_category()).message()),
                       false};
  };
  struct stat info {};
  if (const int error = look(data_dir, info, true); error != 0) {
    return error == ENOENT ? LockFileGap{fmt::format("{} is missing", data_dir.string()), true}
                           : cannot_look(data_dir, error);
  }
  if (!S_ISDIR(info.st_mode)) return {fmt::format("{} is not a folder", data_dir.string()), false};
  const fs::path state = data_dir / platform::kStateFolderName;
  if (const int error = look(state, info, true); error != 0) {
    return error == ENOENT ? LockFileGap{fmt::format("{} is missing", state.string()), true} : cannot_look(state, error);
  }
  if (!S_ISDIR(info.st_mode)) {
    return {fmt::format("a file named {} is in the way in {}", platform::kStateFolderName, data_dir.string()), false};
  }
  const fs::path lock = platform::lock_path(data_dir);
  if (const int error = look(lock, info, false); error != 0) {
    return error == ENOENT ? LockFileGap{fmt::format("{} is missing", lock.string()), true} : cannot_look(lock, error);
  }
  if (!S_ISREG(info.st_mode)) return {fmt::format("{} is not a regular file", lock.string()), false};
  // A file nobody holds: the service opens and locks it at its next look.
  return {fmt::format("{} is not the file its service holds", lock.string()), true};
}

void require_lockable(const fs::path& data_dir, const fs::path& cache) {
  const auto try_lock = [](const fs::path& lock) {
    try {
      (void)platform::FileLock(lock).try_lock();
    } catch (const CoreError& error) {
      if (error.kind() != ErrorKind::Io || error.io_code() != std::errc::read_only_file_system) throw;
      throw CoreError(ErrorKind::Config, fmt::format("{} is read-only, so no service can start there: {}",
                                                     lock.parent_path().string(), error.io_code().message()));
    }
  };
  try_lock(platform::lock_path(data_dir));
  if (!cache.empty()) try_lock(cache_lock_of(cache));
}

std::string not_a_service(pid_t pid, const std::string& name) {
  return fmt::format("the lock is held by process {} ({}), which is not a {} service", pid, name, kServiceProgramName);
}

PinnedHolder pin_lock_holder(const fs::path& data_dir, const fs::path& cache, const LockLook& seen,
                             const LookOptions& options) {
  PinnedHolder found;
  found.why = "the kernel lists no process that holds it";
  if (seen.holder == Holder::RemovedLockFile || seen.holder == Holder::MovedLockFile) {
    std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(seen.service);
    if (!process) return found;
    const std::optional<HeldElsewhere> held = held_elsewhere_by(seen.service, data_dir, options);
    if (!held || held->look.holder != seen.holder) return found;
    found.held_file = platform::open_descriptor_of(seen.service, held->fd);
    if (found.held_file && process->alive()) found.process.emplace(std::move(*process));
    return found;
  }
  fs::path file;
  if (seen.holder == Holder::LockFile) {
    file = platform::lock_path(data_dir);
  } else if (seen.holder == Holder::CacheLockOnly && !cache.empty()) {
    file = cache_lock_of(cache);
  } else {
    return found;
  }
  // The file as it is now, for the lock lines and for each descriptor looked at.
  const platform::UniqueFd opened(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat target {};
  if (!opened || ::fstat(opened.get(), &target) != 0 || !S_ISREG(target.st_mode)) return found;
  bool named = false;  // a process was found holding it, or one that cannot be looked at
  // Whether `pid` is the service that holds the file; notes what it is otherwise.
  const auto is_holding_service = [&](pid_t pid) {
    if (pid == ::getpid()) return false;
    std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(pid);
    if (!process) return false;
    const std::optional<uid_t> uid = process->effective_uid();
    if (uid && *uid != ::geteuid()) {
      found.why = fmt::format("the process that holds it ({}) runs as uid {}", pid, *uid);
      named = true;
      return false;
    }
    if (!uid || !platform::holds_flock(pid, target, options.expired)) return false;
    named = true;
    if (!is_service(*process, options.programs)) {
      found.why = not_a_service(pid, program_name(*process));
      found.other_program = pid;
      return false;
    }
    found.process.emplace(std::move(*process));
    found.other_program.reset();
    return true;
  };
  // The service notes its pid in its lock file as it takes it.
  if (seen.holder == Holder::LockFile) {
    const std::optional<std::string> text = platform::read_state_file(file);
    const std::optional<HolderNote> note = text ? parse_holder_note(*text) : std::nullopt;
    if (note && is_holding_service(note->pid)) return found;
    found.why = "the kernel lists no process that holds it";
    found.other_program.reset();
    named = false;
  }
  // Then this user's processes, which a service is one of: also a child that a taker which
  // ended left the lock to.
  for (const pid_t pid : platform::processes_of(::geteuid(), options.expired)) {
    if (pid == ::getpid() || !platform::holds_flock(pid, target, options.expired)) continue;
    if (is_holding_service(pid) || named) return found;
  }
  // None of this user's holds it: the kernel's list of locks names who took it, the lines of
  // this file picked by its device and inode, and another user's taker is named, not looked into.
  const std::optional<platform::LockFileId> id = platform::lock_file_id(opened.get());
  if (!id) return found;
  for (const pid_t pid : platform::takers_of(platform::read_flock_lines(options.lock_list, options.expired), *id)) {
    const std::optional<uid_t> owner = pid == ::getpid() ? std::nullopt : platform::process_owner(pid);
    if (!owner || *owner == ::geteuid()) continue;
    found.why = fmt::format("the process that holds it ({}) runs as uid {}", pid, *owner);
    return found;
  }
  return found;
}

bool lock_held_for(const fs::path& data_dir, const platform::PinnedProcess& holder, std::chrono::milliseconds window) {
  const std::optional<std::chrono::milliseconds> age = holder.age();
  if (!age || *age < window || !holder.alive()) return false;
  struct stat info {};
  if (::stat(platform::lock_path(data_dir).c_str(), &info) != 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::now() - written >= window;
}

}  // namespace zub::service
