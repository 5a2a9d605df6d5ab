// One service per data directory: the lock a service holds on the state folder's lock file for
// its whole life.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/file_lock.hpp"
#include "service/wait_clock.hpp"

namespace zub::service {

// A service that is still stopping (its engine finishing a capture) holds the lock a while
// after it stopped answering, so a new one waits this long for it.
inline constexpr std::chrono::milliseconds kServiceLockWait{10'000};
inline constexpr std::chrono::milliseconds kServiceLockPoll{100};

inline constexpr std::string_view kAnotherServiceMessage = "another service is running on this data directory";

// Takes the lock of `data_dir` (its state folder must exist), trying again every poll until
// `wait` has passed; the lock file stays open meanwhile. Throws CoreError: Busy
// kAnotherServiceMessage when it stays taken, Io when the lock file cannot be opened.
platform::FileLock hold_service_lock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait,
                                     WaitClock& clock);

}  // namespace zub::service
