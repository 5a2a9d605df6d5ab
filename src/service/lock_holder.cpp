// /proc/locks, /proc/PID and the cache folder's note, read for the command line.
#include "service/lock_holder.hpp"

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

// Whose the held cache folder's lock is. Its holder tells best: this data directory's service
// holds this data directory's lock file too, at its name or removed. Only where the holder
// cannot be looked at does the note tell, which is written as the lock is taken and again when
// the service makes its data directory again.
Holder cache_lock_holder(const fs::path& data_dir, const fs::path& cache_lock) {
  const std::vector<pid_t> ours = platform::flock_holders_named(lock_file_name(data_dir));
  bool looked = false;
  for (const pid_t pid : platform::flock_takers(cache_lock)) {
    if (!platform::holds_flock(pid, cache_lock)) continue;
    if (std::find(ours.begin(), ours.end(), pid) != ours.end()) return Holder::CacheLockOnly;
    looked = true;
  }
  if (looked) return Holder::OtherDataDir;
  // A holder that has not written its note yet is taken for this data directory's, and so is
  // one while this data directory is missing: the next look tells.
  const std::optional<std::string> note = platform::read_state_file(cache_lock);
  const std::optional<std::string> mine = data_dir_note(data_dir);
  if (!note || note->empty() || !mine || note == mine) return Holder::CacheLockOnly;
  return Holder::OtherDataDir;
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

Holder lock_holder(const fs::path& data_dir, const fs::path& cache) {
  if (platform::FileLock::held_elsewhere(platform::lock_path(data_dir))) return Holder::LockFile;
  if (!cache.empty() && platform::FileLock::held_elsewhere(cache_lock_of(cache))) {
    return cache_lock_holder(data_dir, cache_lock_of(cache));
  }
  if (!platform::flock_holders_named(lock_file_name(data_dir)).empty()) return Holder::RemovedLockFile;
  return Holder::None;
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

PinnedHolder pin_lock_holder(const fs::path& data_dir, const fs::path& cache, Holder seen,
                             const ServicePrograms& programs) {
  PinnedHolder found;
  found.why = "the kernel lists no process that holds it";
  std::vector<pid_t> candidates;
  fs::path file;  // the lock file at its name, or none for a removed one
  const fs::path removed_name = lock_file_name(data_dir);
  if (seen == Holder::LockFile) {
    file = platform::lock_path(data_dir);
  } else if (seen == Holder::CacheLockOnly && !cache.empty()) {
    file = cache_lock_of(cache);
  } else if (seen != Holder::RemovedLockFile) {
    return found;
  }
  candidates = file.empty() ? platform::flock_holders_named(removed_name) : platform::flock_takers(file);
  for (const pid_t pid : candidates) {
    if (pid == ::getpid()) continue;
    std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(pid);
    if (!process) continue;
    const std::optional<uid_t> uid = process->effective_uid();
    if (uid && *uid != ::geteuid()) {
      found.why = fmt::format("the process that holds it ({}) runs as uid {}", pid, *uid);
      continue;
    }
    const bool holds = file.empty() ? platform::holds_flock_named(pid, removed_name) : platform::holds_flock(pid, file);
    if (!uid || !holds) continue;
    if (!is_service(*process, programs)) {
      found.why = not_a_service(pid, program_name(*process));
      found.other_program = pid;
      continue;
    }
    found.process.emplace(std::move(*process));
    found.other_program.reset();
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
