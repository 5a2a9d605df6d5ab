// Waiting for the data directory's service lock and keeping it.
#include "service/service_lock.hpp"

#include <string>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace zub::service {

namespace {

using base::CoreError;
using base::ErrorKind;

// Takes `lock` by `deadline`, trying every poll; throws `refusal` once it has passed.
void await_lock(platform::FileLock& lock, std::chrono::steady_clock::time_point deadline, WaitClock& clock,
                const std::string& refusal) {
  for (;;) {
    if (lock.try_lock()) return;
    if (clock.now() >= deadline) throw CoreError(ErrorKind::Busy, refusal);
    clock.sleep_for(kServiceLockPoll);
  }
}

}  // namespace

ServiceLock::Check ServiceLock::keep() {
  if (file_.is_file_at(path_)) return Check::Kept;
  platform::create_private_directories(path_.parent_path());
  platform::FileLock again(path_);
  if (!again.try_lock()) return Check::Lost;
  file_ = std::move(again);
  return Check::Retaken;
}

void ServiceLock::keep_until_exit() noexcept {
  file_.keep_until_exit();
  cache_.keep_until_exit();
}

ServiceLock hold_service_lock(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
                              std::chrono::milliseconds wait, WaitClock& clock) {
  const auto deadline = clock.now() + wait;
  std::filesystem::path path = platform::lock_path(data_dir);
  platform::FileLock file(path);
  await_lock(file, deadline, clock, std::string(kAnotherServiceMessage));
  platform::FileLock cache = platform::FileLock::on_folder(cache_dir);
  await_lock(cache, deadline, clock, fmt::format("another service is using the cache folder {}", cache_dir.string()));
  return ServiceLock(std::move(path), std::move(file), std::move(cache));
}

}  // namespace zub::service
