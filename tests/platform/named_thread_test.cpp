// Named threads: OS name, stack size and the failure report.
#include "platform/named_thread.hpp"

#include <pthread.h>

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

}  // namespace
}  // namespace zub::platform
