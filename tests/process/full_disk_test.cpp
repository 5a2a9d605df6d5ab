// The data directory on a small disk that fills: a service that cannot write its state files
// names the file, and a setting changed while nothing can be saved holds and says so.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.hpp"
#include "support/loop_mount.hpp"
#include "support/poll_until.hpp"

namespace zub::process_test {
namespace {

TEST(FullDisk, AServiceThatCannotWriteItsStateFilesNamesTheFile) {
  std::string why_not;
  const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not);
  if (!disk) GTEST_SKIP() << why_not;
  Cli cli({"ZUB_USB_BACKEND=sim"}, disk->path());
  // The folders and the log exist from an earlier start; the log has room left in its block.
  ASSERT_EQ(cli.run({"status"}).code, 0);
  ASSERT_EQ(cli.run({"service", "stop"}).code, 0);
  ASSERT_TRUE(disk->fill());

  const Outcome status = cli.run({"status"});
  EXPECT_EQ(status.code, 1);
  const std::string state = (cli.data_dir() / "state").string();
  EXPECT_NE(status.err.find(": io error: cannot write " + state + "/"), std::string::npos) << status.err;
  EXPECT_NE(status.err.find(": No space left on device\n"), std::string::npos) << status.err;
}

// Appends to `path` until the disk takes no byte more: the room left in its last block too.
bool fill_last_block(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  while (::write(fd, "x", 1) == 1) {
  }
  const bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

// Runs `body` with a command line on a disk of its own that still has room, once for each way
// of being out of room; skips where no such disk can be had.
void on_each_small_disk(const std::function<void(Cli&, test::LoopMount&, const test::NoRoom&)>& body) {
  for (const test::NoRoom& c : test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    const std::unique_ptr<test::LoopMount> disk = test::LoopMount::make(why_not, c.disk);
    if (!disk) GTEST_SKIP() << why_not;
    Cli cli({"ZUB_USB_BACKEND=sim"}, disk->path());
    body(cli, *disk, c);
  }
}

TEST(FullDisk, AServiceWhoseErrorTheLogCannotTakeNamesTheLog) {
  on_each_small_disk([](Cli& cli, test::LoopMount& disk, const test::NoRoom& c) {
    ASSERT_EQ(cli.run({"status"}).code, 0);
    ASSERT_EQ(cli.run({"service", "stop"}).code, 0);
    const std::filesystem::path log = cli.data_dir() / "logs" / "service.log";
    // Without a free inode the log cannot be made again; without a free block it takes nothing.
    if (c.take_room == &test::LoopMount::use_up_inodes) std::filesystem::remove(log);
    ASSERT_TRUE(c.take(disk));
    if (c.take_room == &test::LoopMount::fill) {
      ASSERT_TRUE(fill_last_block(log));
    }

    const Outcome status = cli.run({"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(status.err.find("exited with exit code: 1; cannot write " + log.string() + ": No space left on device\n"),
              std::string::npos)
        << status.err;
  });
}

// Runs `commands` against a service started on a disk of its own that then has no room left,
// once for each way of being out of room; skips where no such disk can be had.
void with_a_service_on_a_full_disk(const std::function<void(Cli&)>& commands) {
  on_each_small_disk([&](Cli& cli, test::LoopMount& disk, const test::NoRoom& c) {
    ASSERT_EQ(cli.run({"status"}).code, 0);
    ASSERT_TRUE(c.take(disk));
    commands(cli);
  });
}

TEST(FullDisk, ASettingChangedWhileNothingCanBeSavedHoldsAndWarns) {
  with_a_service_on_a_full_disk([](Cli& cli) {
    const std::string warning = "warning: not saved: cannot write " + (cli.data_dir() / "config.json").string() +
                                ": No space left on device; the setting holds until the service stops\n";
    const Outcome quota = cli.run({"cache", "config", "--quota", "2G"});
    EXPECT_EQ(quota.code, 0) << quota.err;
    EXPECT_EQ(quota.err, warning);
    EXPECT_EQ(quota.out.rfind("cache configuration updated\nused 0 B / 2.0 GiB", 0), 0u) << quota.out;
    const Outcome filter = cli.run({"filter", "software", "addr == 3", "--json"});
    EXPECT_EQ(filter.code, 0) << filter.err;
    EXPECT_EQ(filter.err, warning);
    EXPECT_NE(filter.out.find("\"not_saved\": \"cannot write "), std::string::npos) << filter.out;

    const Outcome shown = cli.run({"config"});
    EXPECT_NE(shown.out.find("\"quota_bytes\": 2147483648"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"sw_filter\": \"addr == 3\""), std::string::npos) << shown.out;
  });
}

// A default export where the cache's disk has no room for the exports folder names that folder.
TEST(FullDisk, ADefaultExportNamesTheExportsFolderItCouldNotMake) {
  with_a_service_on_a_full_disk([](Cli& cli) {
    const Outcome exported = cli.run({"export"});
    EXPECT_EQ(exported.code, 1);
    const std::string exports = (cli.data_dir() / "cache" / "exports").string();
    EXPECT_NE(exported.err.find("service error (500): cannot create folder " + exports + ": No space left on device\n"),
              std::string::npos)
        << exported.err;
  });
}

// What `cache show --json` says of the cache, and of the live ring.
nlohmann::json cache_and_ring(const Cli& cli) {
  return nlohmann::json::parse(cli.run({"cache", "show", "--json"}).out, nullptr, false);
}

// A cache folder removed under the service where the disk then has no room: the next capture
// start cannot make it again and says why, the capture running in the live ring alone, and the
// capture start after the disk has room again makes it.
TEST(FullDisk, CacheFolderThatCannotBeMadeAgainIsMadeOnceThereIsRoom) {
  on_each_small_disk([](Cli& cli, test::LoopMount& disk, const test::NoRoom& c) {
    ASSERT_EQ(cli.run({"service", "start"}).code, 0);
    const std::filesystem::path cache = cli.data_dir() / "cache";
    std::filesystem::remove_all(cache);
    ASSERT_TRUE(c.take(disk));
    ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
    EXPECT_TRUE(test::poll_until([&] { return cache_and_ring(cli)["ring"].value("count", 0) > 0; },
                                 std::chrono::seconds(10)))
        << "nothing reached the live ring";
    EXPECT_EQ(cache_and_ring(cli)["cache"].value("last_error", nlohmann::json()),
              "config error: create " + cache.string() + ": No space left on device");
    EXPECT_FALSE(std::filesystem::exists(cache));
    ASSERT_EQ(cli.run({"capture", "stop"}).code, 0);

    disk.make_room();
    ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
    EXPECT_TRUE(test::poll_until([&] { return cache_and_ring(cli)["cache"].value("segments", 0) > 0; },
                                 std::chrono::seconds(10)))
        << "the folder was not made once there was room";
    EXPECT_EQ(cli.run({"capture", "stop"}).code, 0);
  });
}

}  // namespace
}  // namespace zub::process_test
