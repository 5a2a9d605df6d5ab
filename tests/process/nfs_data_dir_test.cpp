// A data directory on NFS, whose client grants an exclusive lock only on a file open for
// writing, or refuses locks altogether: the command line and its service work under the first,
// and the second is named at once.
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "process/service_process.hpp"
#include "support/poll_until.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

using test::lock_held;

TEST(NfsDataDir, WholeFlowWorksWhereExclusiveLocksNeedAFileOpenForWriting) {
  Cli cli(preloading(ZUB_NFS_LOCKS_PATH));
  const Outcome started = cli.run({"capture", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const Outcome status = cli.run({"--json", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out).at("capture").at("running"), true) << status.out;
  const Outcome stopped = cli.run({"capture", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  const Outcome exported = cli.run({"--json", "export"});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_TRUE(fs::is_regular_file(nlohmann::json::parse(exported.out).at("path").get<std::string>())) << exported.out;
  const Outcome service = cli.run({"--json", "service", "status"});
  ASSERT_EQ(service.code, 0) << service.err;
  EXPECT_EQ(nlohmann::json::parse(service.out).at("running"), true) << service.out;
  const Outcome stop = cli.run({"service", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_FALSE(lock_held(cli.data_dir()));
}

// A cache folder removed under the service is made again by the next capture start there too:
// its lock is taken on a file open for writing.
TEST(NfsDataDir, CacheFolderRemovedIsMadeAgainWhereExclusiveLocksNeedAFileOpenForWriting) {
  Cli cli(preloading(ZUB_NFS_LOCKS_PATH));
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  const fs::path cache = cli.data_dir() / "cache";
  fs::remove_all(cache);
  const Outcome started = cli.run({"capture", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const auto segments = [&] {
    const Outcome shown = cli.run({"cache", "show", "--json"});
    return nlohmann::json::parse(shown.out, nullptr, false)["cache"].value("segments", 0);
  };
  EXPECT_TRUE(test::poll_until([&] { return segments() > 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(platform::FileLock::held_elsewhere(cache / platform::kCacheLockFileName));
  EXPECT_EQ(cli.run({"capture", "stop"}).code, 0);
}

// Whether the lock file is there yet or not, the command says which file cannot be locked and
// what to do, and starts no service that would only fail to take it.
TEST(NfsDataDir, FileSystemRefusingLocksIsNamedBeforeAServiceStarts) {
  for (const bool lock_file_there : {false, true}) {
    SCOPED_TRACE(lock_file_there ? "an existing lock file" : "a new data directory");
    Cli cli(preloading(ZUB_NFS_LOCKS_PATH, {"ZUB_LOCKS_REFUSED=1"}));
    if (lock_file_there) {
      platform::ensure_layout(platform::EngineOptions{cli.data_dir()});
      platform::FileLock made(platform::lock_path(cli.data_dir()));
    }
    const Outcome status = cli.run({"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.err, fmt::format("error: config error: cannot lock {}: {}; {}\n",
                                      platform::lock_path(cli.data_dir()).string(),
                                      std::error_code(ENOLCK, std::system_category()).message(),
                                      platform::kLocalDiskAdvice));
    EXPECT_FALSE(fs::exists(platform::pid_path(cli.data_dir()))) << "a service was started";
    EXPECT_FALSE(fs::exists(platform::log_path(cli.data_dir()))) << "a service was started";
  }
}

}  // namespace
}  // namespace zub::process_test
