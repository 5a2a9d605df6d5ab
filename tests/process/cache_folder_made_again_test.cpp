// A cache folder deleted under the service, and what the next capture start finds at its name:
// a folder whose lock another service holds, or something that is no folder of the user's own.
// The capture runs in the live ring all the same, and the cache writes nothing there.
#include <unistd.h>  // geteuid

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "process/service_process.hpp"
#include "service/service_lock.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {
namespace {

namespace fs = std::filesystem;

nlohmann::json cache_of(const ServiceProcess& service) {
  return service.call("GET", "/api/cache").json.value("cache", nlohmann::json::object());
}

// The cache folder removed while no capture runs, as a user's `rm -rf` does it.
void remove_cache_folder(const fs::path& cache) {
  fs::remove_all(cache);
  ASSERT_FALSE(fs::exists(cache));
}

// Starts a capture and waits until the cache has given up batches it could not write, with
// `error` as its last error, while records reach the live ring.
void capture_in_the_ring_alone(const ServiceProcess& service, const std::string& error) {
  const HttpReply started = service.call("POST", "/api/capture/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(poll_until([&] { return cache_of(service).value("dropped_batches", 0) > 0; }, std::chrono::seconds(10)))
      << "the cache was given no batch";
  EXPECT_TRUE(poll_until([&] { return service.call("GET", "/api/records?limit=1").json.value("returned", 0) > 0; },
                         std::chrono::seconds(10)))
      << "nothing reached the live ring";
  const nlohmann::json cache = cache_of(service);
  EXPECT_EQ(cache.value("last_error", nlohmann::json()), error);
  EXPECT_EQ(cache.value("segments", -1), 0);
}

// Another data directory's service on the same cache folder made it again first and holds its
// lock: this one writes nothing there and says why. Once that lock is let go, the next capture
// start takes the folder.
TEST(CacheFolderMadeAgain, FolderWhoseLockAnotherHoldsIsNotWritten) {
  ServiceProcess service;
  const fs::path cache = service.data_dir() / "cache";
  const fs::path cache_lock = cache / service::kCacheLockFileName;
  remove_cache_folder(cache);
  {
    make_folder(cache, 0700);
    platform::FileLock other(cache_lock);
    ASSERT_TRUE(other.try_lock());
    const TempDir other_data_dir;
    other.write_note(service::data_dir_note(other_data_dir.path()).value());
    const std::string before = tree_listing(cache);
    capture_in_the_ring_alone(service, "busy: another service is using the cache folder " + cache.string());
    EXPECT_EQ(tree_listing(cache), before) << "the cache wrote in another service's folder";
    ASSERT_EQ(service.call("POST", "/api/capture/stop").status, 200);
  }
  ASSERT_EQ(service.call("POST", "/api/capture/start", "{}").status, 200);
  EXPECT_TRUE(poll_until([&] { return cache_of(service).value("segments", 0) > 0; }, std::chrono::seconds(10)))
      << "the folder let go of was not taken";
  EXPECT_TRUE(platform::FileLock::held_elsewhere(cache_lock));
  EXPECT_EQ(read_text(cache_lock), service::data_dir_note(service.data_dir()).value());
  service.call("POST", "/api/service/stop");
  EXPECT_EQ(service.wait_exit(), 0);
}

// What the capture start finds at the folder's name is used only when it is a folder of the
// user's own, judged as at the service's start; anything else stays as it is.
TEST(CacheFolderMadeAgain, WhatIsNoFolderOfTheUsersOwnIsNotUsed) {
  ServiceProcess service;
  const fs::path cache = service.data_dir() / "cache";
  struct Row {
    const char* name;
    bool needs_root;
    std::function<void()> put;
    std::string error;
  };
  // The row that needs root comes last: without it the test ends there as skipped.
  const Row rows[] = {
      {"a folder others may write", false, [&] { make_folder(cache, 0777); },
       "config error: " + folder_refusal(cache, ::geteuid(), 0777)},
      {"a file", false, [&] { write_file(cache, "mine"); }, "config error: create " + cache.string() + ": File exists"},
      {"another user's folder", true, [&] { make_folder(cache, 0700, 65534); },
       "config error: " + folder_refusal(cache, 65534, 0700)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a folder to uid 65534 needs root";
    remove_cache_folder(cache);
    row.put();
    const std::string before = tree_listing(cache);
    capture_in_the_ring_alone(service, row.error);
    EXPECT_EQ(tree_listing(cache), before);
    ASSERT_EQ(service.call("POST", "/api/capture/stop").status, 200);
  }
  service.call("POST", "/api/service/stop");
  EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
}  // namespace zub::test
