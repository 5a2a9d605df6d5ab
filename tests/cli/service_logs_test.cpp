// `service logs` on what may be at the log's name, read without being followed or waited on, and
// only as far back as its last lines; and `service status` where whether a service runs cannot
// be told.
#include <fcntl.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/commands_service.hpp"
#include "command_fakes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

namespace fs = std::filesystem;

using test::FakeApi;
using test::FakeControl;
using test::run_command;

// Bytes this process has read so far (/proc/self/io).
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// A reader that waits in the open of the FIFO at `path` is let go: a writer comes and goes, so
// the reader reads end of file instead of hanging the test.
class FifoReleaser {
 public:
  explicit FifoReleaser(fs::path path)
      : path_(std::move(path)), thread_([this] {
          while (!stop_) {
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~FifoReleaser() {
    stop_ = true;
    thread_.join();
  }
  FifoReleaser(const FifoReleaser&) = delete;
  FifoReleaser& operator=(const FifoReleaser&) = delete;

 private:
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ServiceLogsTest : public ::testing::Test {
 protected:
  ServiceLogsTest() { fs::create_directories(dir_.path() / "logs"); }

  test::CommandRun logs(std::vector<std::string> args = {"service", "logs"}) {
    return run_command(args, unused_, &control_, dir_.path());
  }

  test::TempDir dir_;
  const fs::path log_ = dir_.path() / "logs" / "service.log";
  FakeApi unused_;
  FakeControl control_;
};

// Whatever was put at the log's name is not read through: a FIFO would wait for a writer, a
// symlink could show another file.
TEST_F(ServiceLogsTest, WhatIsAtTheLogsNameIsNotFollowedNorWaitedFor) {
  struct Row {
    const char* name;
    std::function<void()> put;
    std::string cause;
  };
  test::write_file(dir_.path() / "elsewhere", "not the log\n");
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a symlink", [&] { fs::create_symlink(dir_.path() / "elsewhere", log_); }, "it is a symlink"},
      {"a folder", [&] { fs::create_directory(log_); }, "it is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(log_);
    row.put();
    const FifoReleaser releaser(log_);
    const test::CommandRun run = logs();
    ASSERT_TRUE(run.error.has_value()) << run.out;
    EXPECT_EQ(run.error->display(), fmt::format("not found: cannot read {}: {}", log_.string(), row.cause));
    EXPECT_EQ(run.out, "");
  }
}

// A log is never rotated: of a large one only the end is read, as far back as its last lines.
TEST_F(ServiceLogsTest, OnlyTheEndOfALargeLogIsRead) {
  constexpr uintmax_t kLarge = 256u << 20;
  std::string last;
  for (int i = 1; i <= 100; ++i) last += fmt::format("line {}\n", i);
  {
    std::ofstream out(log_, std::ios::binary);
    out << "an old line\n";
  }
  fs::resize_file(log_, kLarge);  // a hole, read as zeros
  {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    out << "\n" << last;
  }
  std::string expected;
  for (int i = 21; i <= 100; ++i) expected += fmt::format("line {}\n", i);
  const uint64_t before = bytes_read();
  const test::CommandRun run = logs();
  const uint64_t read = bytes_read() - before;
  ASSERT_FALSE(run.error.has_value()) << run.error->what();
  EXPECT_EQ(run.out, expected);
  EXPECT_LT(read, 8u << 20) << "bytes read for 80 lines";

  // More lines than its end holds: those it holds, whole.
  const test::CommandRun all = logs({"service", "logs", "--lines", "1000"});
  ASSERT_FALSE(all.error.has_value()) << all.error->what();
  EXPECT_EQ(all.out, last);
}

// A line cannot move the terminal's cursor or recolour what follows: control characters but the
// tab are shown escaped.
TEST_F(ServiceLogsTest, ControlCharactersAreShownEscaped) {
  test::write_file(log_, "plain\n\x1b[31mred\x07\tand tab\xc2\x9b\x7f\nlast\r\n");
  const test::CommandRun run = logs();
  ASSERT_FALSE(run.error.has_value()) << run.error->what();
  EXPECT_EQ(run.out, "plain\n\\u{1b}[31mred\\u{7}\tand tab\\u{9b}\\u{7f}\nlast\n");
}

// A look at the lock that failed is no answer: the command fails with the reason, in either form.
TEST(ServiceStatusCommand, LookThatFailedIsAnError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"service", "status"}, std::vector<std::string>{"--json", "service", "status"}}) {
    SCOPED_TRACE(args.front());
    FakeApi unused;
    FakeControl control;
    control.status_object = {{"error", "config error: /d/zubra/state/service.lock is not a regular file"},
                             {"running", false},
                             {"unknown", true}};
    const test::CommandRun run = run_command(args, unused, &control);
    ASSERT_TRUE(run.error.has_value()) << run.out;
    EXPECT_EQ(run.error->display(),
              "busy: cannot tell whether a service runs: config error: /d/zubra/state/service.lock is not a regular "
              "file");
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace zub::cli
