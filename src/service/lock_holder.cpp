// /proc/locks, /proc/PID and the cache folder's note, read for the command line.
#include "service/lock_holder.hpp"

#include <sys/stat.h>
#include <unistd.h>  // geteuid, getpid

#include <fmt/format.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/state_file.hpp"
#include "service/service_lock.hpp"

namespace zub::service {

namespace fs = std::filesystem;

Holder lock_holder(const fs::path& data_dir, const fs::path& cache) {
  if (platform::FileLock::held_elsewhere(platform::lock_path(data_dir))) return Holder::Service;
  if (cache.empty()) return Holder::None;
  const fs::path cache_lock = cache / kCacheLockFileName;
  if (!platform::FileLock::held_elsewhere(cache_lock)) return Holder::None;
  // A holder that has not written its note yet is taken for this data directory's; the next
  // look tells.
  const std::optional<std::string> note = platform::read_state_file(cache_lock);
  if (!note || note->empty() || note == data_dir_note(data_dir)) return Holder::Republishing;
  return Holder::OtherDataDir;
}

void require_lockable(const fs::path& data_dir, const fs::path& cache) {
  (void)platform::FileLock(platform::lock_path(data_dir)).try_lock();
  if (!cache.empty()) (void)platform::FileLock(cache / kCacheLockFileName).try_lock();
}

PinnedHolder pin_lock_holder(const fs::path& data_dir) {
  const fs::path lock = platform::lock_path(data_dir);
  PinnedHolder found;
  found.why = "the kernel lists no process that holds it";
  for (const pid_t pid : platform::FileLock::lock_takers(lock)) {
    if (pid == ::getpid()) continue;
    std::optional<platform::PinnedProcess> process = platform::PinnedProcess::pin(pid);
    if (!process) continue;
    const std::optional<uid_t> uid = process->effective_uid();
    if (uid && *uid != ::geteuid()) {
      found.why = fmt::format("the process that holds it ({}) runs as uid {}", pid, *uid);
      continue;
    }
    if (!uid || !platform::FileLock::held_by(lock, pid)) continue;
    found.process.emplace(std::move(*process));
    return found;
  }
  return found;
}

bool lock_held_for(const fs::path& data_dir, std::chrono::milliseconds window) {
  const PinnedHolder holder = pin_lock_holder(data_dir);
  if (!holder.process) return false;
  const std::optional<std::chrono::milliseconds> age = holder.process->age();
  if (!age || *age < window || !holder.process->alive()) return false;
  struct stat info {};
  if (::stat(platform::lock_path(data_dir).c_str(), &info) != 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return std::chrono::system_clock::now() - written >= window;
}

}  // namespace zub::service
