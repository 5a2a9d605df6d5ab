// Waiting for the data directory's service lock.
#include "service/service_lock.hpp"

#include <string>

#include "base/core_error.hpp"
#include "platform/data_dir.hpp"

namespace zub::service {

platform::FileLock hold_service_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait,
                                     WaitClock& clock) {
  platform::FileLock lock(platform::lock_path(data_dir));
  const auto deadline = clock.now() + wait;
  for (;;) {
    if (lock.try_lock()) return lock;
    if (clock.now() >= deadline) {
      throw base::CoreError(base::ErrorKind::Busy, std::string(kAnotherServiceMessage));
    }
    clock.sleep_for(kServiceLockPoll);
  }
}

}  // namespace zub::service
