// A capture over HTTP on the simulated board: started, records read, stopped, exported and the
// cache cleared, each reply checked where the next step relies on it.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "process/service_process.hpp"

namespace zub::test {
namespace {

namespace fs = std::filesystem;

// The service answers at once; records arrive as the simulated board streams them, which
// another process can only be asked about again.
HttpReply records_once_some_arrived(const ServiceProcess& service) {
  HttpReply reply;
  // Polls up to 500 times with 10 ms sleeps, so about five seconds at most; if no record ever
  // arrives, the last reply is still returned and the caller's asserts fail on it.
  for (int attempt = 0; attempt < 500; ++attempt) {
    reply = service.call("GET", "/api/records?limit=5&max_data=4");
    // The is_object check comes first because nlohmann's value() throws on anything that is not an
    // object, so an error body or an empty reply would otherwise abort the loop.
    if (reply.json.is_object() && reply.json.value("returned", 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reply;
}

TEST(CaptureFlow, CaptureRecordsExportAndCacheClear) {
  ServiceProcess service;

  const HttpReply started = service.call("POST", "/api/capture/start", R"({"live_data":true})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json.at("ok"), true);
  EXPECT_EQ(started.json.at("capture").at("running"), true);
  // A second start while running must be refused with this exact message, and the capture keeps
  // running for the records read below.
  EXPECT_EQ(service.call("POST", "/api/capture/start", "{}").json.value("error", ""), "capture is already running");

  const HttpReply records = records_once_some_arrived(service);
  ASSERT_EQ(records.status, 200) << records.body;
  EXPECT_EQ(records.json.at("ok"), true);
  // The reply repeats the requested limit of 5, and the list may hold fewer records but never
  // more.
  EXPECT_EQ(records.json.at("limit"), 5);
  const auto& list = records.json.at("records");
  ASSERT_FALSE(list.empty());
  EXPECT_LE(list.size(), 5u);
  EXPECT_EQ(records.json.at("returned"), list.size());
  EXPECT_TRUE(list.front().contains("seq"));

  const HttpReply stopped = service.call("POST", "/api/capture/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json.at("capture").at("running"), false);

  const HttpReply cache = service.call("GET", "/api/cache");
  ASSERT_EQ(cache.status, 200);
  // Checked after the stop: this capture must have left bytes in the cache, not only in the ring.
  EXPECT_GT(cache.json.at("cache").at("bytes").get<uint64_t>(), 0u);
  const HttpReply stats = service.call("GET", "/api/stats");
  EXPECT_GT(stats.json.at("parser").at("records").get<uint64_t>(), 0u);
  EXPECT_TRUE(stats.json.at("cache").contains("cache"));
  EXPECT_TRUE(stats.json.at("cache").contains("ring"));

  const HttpReply exported = service.call("POST", "/api/export", "{}");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_EQ(exported.json.at("format"), "jsonl");
  const fs::path file = exported.json.at("path").get<std::string>();
  EXPECT_EQ(file.parent_path(), service.data_dir() / "cache" / "exports");
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), exported.json.at("bytes").get<uint64_t>());
  EXPECT_GT(exported.json.at("records").get<uint64_t>(), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Masking with 0777 drops the file-type and special bits, so only the permission bits are
  // compared: owner read and write, nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const HttpReply cleared = service.call("POST", "/api/cache/clear");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The clear empties both the cache and the live ring, so the records read just below returns
  // none.
  EXPECT_EQ(cleared.json.at("cache").at("bytes"), 0);
  EXPECT_EQ(cleared.json.at("cache").at("segments"), 0);
  EXPECT_EQ(cleared.json.at("ring").at("count"), 0);
  EXPECT_EQ(service.call("GET", "/api/records").json.at("returned"), 0);

  service.call("POST", "/api/service/stop");
  EXPECT_EQ(service.wait_exit(), 0);
}

}  // namespace
}  // namespace zub::test
