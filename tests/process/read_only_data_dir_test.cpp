// The command line on a data directory that is read-only to it: a read-only view of a running
// service's data directory, and a disk that turned read-only under a capture. The running
// service is used as any other; with none running, the status says so, and a command that
// would start one says which folder is read-only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli_process.hpp"
#include "platform/data_dir.hpp"
#include "process/service_process.hpp"
#include "support/loop_mount.hpp"
#include "support/read_only_view.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

using test::lock_held;

// The flow of a capture on `cli`, a service running: each command succeeds, and the export goes
// to `dest` on a disk that takes writes.
void expect_flow_works(const Cli& cli, const fs::path& dest) {
  const std::vector<std::vector<std::string>> commands = {
      {"status"},
      {"records", "--limit", "5"},
      {"capture", "stop"},
      {"export", "--dest", dest.string()},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome outcome = cli.run(args);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
  }
  EXPECT_TRUE(fs::is_regular_file(dest));
  const Outcome service = cli.run({"service", "status"});
  EXPECT_EQ(service.code, 0) << service.err;
  EXPECT_TRUE(service.out.starts_with("service running on 127.0.0.1:")) << service.out;
  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "service stopped\n");
}

// With no service: "not running", and a start that cannot be.
void expect_no_start(const Cli& cli) {
  const Outcome service = cli.run({"service", "status"});
  EXPECT_EQ(service.code, 0) << service.err;
  EXPECT_EQ(service.out, "service not running\n");
  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, fmt::format("error: config error: {} is read-only, so no service can start there: {}\n",
                                    (cli.data_dir() / "state").string(),
                                    std::make_error_code(std::errc::read_only_file_system).message()));
}

TEST(ReadOnlyDataDir, RunningServiceIsUsedThroughAReadOnlyView) {
  if (const auto why = test::why_no_mount()) GTEST_SKIP() << *why;
  const Cli own;
  ASSERT_EQ(own.run({"service", "start"}).code, 0);
  const test::TempDir views;
  const test::ReadOnlyView view(own.base(), views.path() / "view");
  if (!view.error().empty()) GTEST_SKIP() << "cannot mount a read-only view: " << view.error();
  const Cli seen({"ZUB_USB_BACKEND=sim"}, view.path());

  const Outcome started = seen.run({"capture", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  expect_flow_works(seen, views.path() / "export.jsonl");
  EXPECT_FALSE(lock_held(own.data_dir())) << "the service runs on";
  expect_no_start(seen);
  EXPECT_FALSE(lock_held(own.data_dir())) << "a service was started";
}

// ext4 remounts itself read-only at a disk error: what is open stays open, writes fail.
TEST(ReadOnlyDataDir, DiskTurnedReadOnlyUnderACapture) {
  std::string why_not;
  test::LoopMountOptions room;
  room.bytes = 64 * 1024 * 1024;
  const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not, room);
  if (!disk) GTEST_SKIP() << why_not;
  const test::TempDir root;
  const Cli cli({"ZUB_USB_BACKEND=sim"}, disk->path());
  const Outcome started = cli.run({"capture", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(disk->fail_as_read_only()) << "this kernel cannot turn ext4 read-only on demand";
  const fs::path probe = disk->path() / "probe";
  ASSERT_LT(::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0) << "the disk still takes writes";
  ASSERT_EQ(errno, EROFS);

  expect_flow_works(cli, root.path() / "export.jsonl");
  EXPECT_FALSE(lock_held(cli.data_dir())) << "the service runs on";
  expect_no_start(cli);
}

}  // namespace
}  // namespace zub::process_test
