// Named threads: OS name, stack size and the failure report.
#include "platform/named_thread.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zub::platform {
namespace {

TEST(NamedThreadTest, SetsNameAndStack) {
  std::string os_name;
  std::string full_name;
  size_t stack = 0;
  NamedThread thread = NamedThread::spawn("zub-capture-reader", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os_name = buffer;
    full_name = current_thread_name();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_EQ(thread.name(), "zub-capture-reader");
  thread.join();
  EXPECT_FALSE(thread.joinable());
  EXPECT_EQ(os_name, "zub-capture-rea");
  EXPECT_EQ(full_name, "zub-capture-reader");
  EXPECT_GE(stack, kThreadStackBytes);
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(NamedThreadTest, FailureIsReportedNotFatal) {
  testing::internal::CaptureStderr();
  NamedThread thread = NamedThread::spawn("zub-cache-writer", [] { throw std::runtime_error("disk full"); });
  thread.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'zub-cache-writer' failed: disk full\n");
}

// A thread left joinable is waited for when its owner goes, whether the owner is destroyed or
// another thread is assigned over it: the body may still use what the owner's scope holds.
TEST(NamedThreadTest, DroppingAJoinableThreadJoinsIt) {
  struct Case {
    const char* name;
    bool assign_over;
  };
  const Case cases[] = {{"destroyed", false}, {"assigned over", true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::promise<void> release;
    std::atomic<bool> finished{false};
    std::optional<NamedThread> thread =
        NamedThread::spawn("zub-test", [&finished, gate = release.get_future().share()] {
          gate.wait();
          finished.store(true);
        });
    // The body cannot finish before the release, so only a join makes `finished` true below.
    NamedThread releaser = NamedThread::spawn("zub-test-release", [&release] { release.set_value(); });
    if (row.assign_over) {
      *thread = NamedThread::spawn("zub-test-next", [] {});
      EXPECT_TRUE(finished.load());
    } else {
      thread.reset();
      EXPECT_TRUE(finished.load());
    }
    releaser.join();
  }
}

TEST(NamedThreadTest, BoundedJoinLeavesARunningThreadJoinable) {
  std::promise<void> release;
  NamedThread thread = NamedThread::spawn("zub-test", [gate = release.get_future().share()] { gate.wait(); });
  EXPECT_FALSE(thread.join_for(std::chrono::milliseconds(1)));
  EXPECT_TRUE(thread.joinable());
  release.set_value();
  EXPECT_TRUE(thread.join_for(std::chrono::minutes(1)));
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(thread.join_for(std::chrono::milliseconds(0))) << "nothing left to wait for";
}

TEST(NamedThreadTest, AThreadDroppingItsOwnHandleIsReportedNotDeadlocked) {
  testing::internal::CaptureStderr();
  auto slot = std::make_shared<NamedThread>();
  std::promise<void> stored;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  *slot = NamedThread::spawn("zub-self", [slot, ready = stored.get_future().share(), done] {
    ready.wait();
    { NamedThread self = std::move(*slot); }  // the last handle goes on the thread itself
    done->set_value();
  });
  stored.set_value();
  finished.wait();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'zub-self' failed: cannot join itself\n");
}

}  // namespace
}  // namespace zub::platform
