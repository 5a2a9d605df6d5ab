// Test support for the waits on other processes: a wait clock whose time moves only when slept
// on, and the service lock held as by another service.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "service/wait_clock.hpp"

namespace zub::test {

inline platform::FileLock taken_lock(const std::filesystem::path& data_dir) {
  platform::FileLock lock(platform::lock_path(data_dir));
  EXPECT_TRUE(lock.try_lock());
  return lock;
}

// `on_sleep` runs after each sleep with the sleep's number, from 1.
class SleepCountingClock final : public service::WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
  }
  int sleeps = 0;
  std::function<void(int)> on_sleep;

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace zub::test
