// The service lock: taken at once when free, awaited while a stopping service still holds it,
// and refused once the wait has passed.
#include "service/service_lock.hpp"

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "service/wait_test_support.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

namespace fs = std::filesystem;

using test::SleepCountingClock;
using test::taken_lock;

class ServiceLockTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(data_dir_ / "state"); }
  test::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "zubra";
  SleepCountingClock clock_;
};

TEST_F(ServiceLockTest, FreeLockIsTakenAtOnceAndHeldUntilReleased) {
  std::optional<platform::FileLock> lock = hold_service_lock(data_dir_, kServiceLockWait, clock_);
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
  lock.reset();
  EXPECT_FALSE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
}

TEST_F(ServiceLockTest, WaitsForAHolderThatLetsGo) {
  std::optional<platform::FileLock> other = taken_lock(data_dir_);
  clock_.on_sleep = [&](int sleeps) {
    if (sleeps == 37) other.reset();
  };
  const platform::FileLock lock = hold_service_lock(data_dir_, kServiceLockWait, clock_);
  EXPECT_EQ(clock_.sleeps, 37);
  EXPECT_FALSE(platform::FileLock(platform::lock_path(data_dir_)).try_lock());
}

TEST_F(ServiceLockTest, HolderThatStaysIsRefusedAfterTheWait) {
  const std::optional<platform::FileLock> other = taken_lock(data_dir_);
  struct Row {
    const char* name;
    std::chrono::milliseconds wait;
    int sleeps;
  };
  const Row rows[] = {{"the whole wait, polled", kServiceLockWait, 100}, {"no wait: one try", {}, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SleepCountingClock clock;
    EXPECT_CORE_ERROR(hold_service_lock(data_dir_, row.wait, clock), base::ErrorKind::Busy,
                      "another service is running on this data directory");
    EXPECT_EQ(clock.sleeps, row.sleeps);
  }
}

TEST_F(ServiceLockTest, MissingStateFolderIsAnIoError) {
  fs::remove(data_dir_ / "state");
  EXPECT_CORE_ERROR(hold_service_lock(data_dir_, kServiceLockWait, clock_), base::ErrorKind::Io,
                    "No such file or directory");
  EXPECT_EQ(clock_.sleeps, 0);
}

}  // namespace
}  // namespace zub::service
