// The engine handle's operations as callers see them: after the engine has ended, with an
// engine that does not answer, the maintenance bracket, and the bounded wait for the writer.
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "capture/capture_stop.hpp"
#include "capture/capture_test_support.hpp"
#include "capture/engine_test_support.hpp"
#include "capture/maintenance.hpp"
#include "platform/data_dir.hpp"
#include "store/export.hpp"
#include "store/records_query.hpp"
#include "support/expect_core_error.hpp"
#include "support/files.hpp"

namespace zub::capture {
namespace {

using test::CaptureFixture;

store::ExportRequest export_request(std::string format, std::optional<std::string> filter = std::nullopt) {
  store::ExportRequest request;
  request.format = std::move(format);
  request.filter = std::move(filter);
  return request;
}

// Every operation that sends a command.
std::vector<std::pair<std::string, std::function<void(const EngineHandle&)>>> command_operations() {
  return {
      {"devices", [](const EngineHandle& h) { h.devices(); }},
      {"status", [](const EngineHandle& h) { h.status(std::nullopt); }},
      {"capture_start", [](const EngineHandle& h) { h.capture_start(StartRequest{}); }},
      {"capture_stop", [](const EngineHandle& h) { h.capture_stop(); }},
      {"filter_hardware", [](const EngineHandle& h) { h.filter_hardware(config::HwFilter{}); }},
      {"speed", [](const EngineHandle& h) { h.speed("hs"); }},
      {"led", [](const EngineHandle& h) { h.led(config::LedConfig{}); }},
      {"io_set", [](const EngineHandle& h) { h.io_set(1); }},
      {"io_get", [](const EngineHandle& h) { h.io_get(); }},
      {"probe", [](const EngineHandle& h) { h.probe(std::nullopt, 3); }},
      {"timestamp", [](const EngineHandle& h) { h.timestamp(); }},
      {"firmware_upgrade", [](const EngineHandle& h) { h.firmware_upgrade("ZUB0001"); }},
      {"recover", [](const EngineHandle& h) { h.recover(std::nullopt, 1); }},
      {"counters", [](const EngineHandle& h) { h.counters(); }},
      {"cache_maintenance_begin", [](const EngineHandle& h) { static_cast<void>(cache_maintenance_begin(h)); }},
      {"cache_clear", [](const EngineHandle& h) { h.cache_clear(); }},
      {"export", [](const EngineHandle& h) { h.export_cache(export_request("raw")); }},
  };
}

// Holds the engine in a command until `released` is ready; returns once the engine is in it.
void hold_engine(const EngineHandle& handle, std::shared_future<void> released) {
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inside = entered->get_future();
  EngineReply reply;
  std::future<EngineAnswer> blocked = std::move(reply.future);
  EXPECT_THROW(handle.engine_request(InspectForTest{[entered, released](CaptureEngine&) {
                                                      entered->set_value();
                                                      released.wait();
                                                      return nlohmann::json(nullptr);
                                                    },
                                                    std::move(reply.promise)},
                                     std::move(blocked), std::chrono::milliseconds(0)),
               base::CoreError);
  inside.wait();
}

TEST(EngineRequests, AfterShutdownEveryCommandFailsAtOnceAndMaintenanceEndClearsTheFlagItself) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.shutdown();
  for (const auto& [name, run] : command_operations()) {
    SCOPED_TRACE(name);
    EXPECT_CORE_ERROR(run(handle), base::ErrorKind::Usb, "capture engine is not running");
  }
  handle.maintenance_flag()->store(true);
  handle.cache_maintenance_end();
  EXPECT_FALSE(handle.maintenance_flag()->load());
  handle.shutdown();  // a second call is quiet
  EXPECT_TRUE(handle.join_cache_writer());
  // What needs no engine still answers.
  EXPECT_TRUE(handle.config_reply().contains("config"));
  EXPECT_EQ(handle.records(store::RecordsQuery{}).entries.size(), 0u);
}

TEST(EngineRequests, EngineThatDoesNotAnswerTimesOutAndTheMaintenanceEndReturnsQuietly) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.set_waits_for_test(EngineWaits{std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                                        kCacheWriterJoinWait});
  std::promise<void> release;
  // The callers behind the held command wait in the queue.
  hold_engine(handle, release.get_future().share());
  EXPECT_CORE_ERROR(handle.io_get(), base::ErrorKind::Timeout, "capture engine did not answer the command in time");
  handle.maintenance_flag()->store(true);
  handle.cache_maintenance_end();  // times out without a word
  release.set_value();
  // The queued end still runs: the next begin succeeds.
  handle.set_waits_for_test(EngineWaits{});
  EXPECT_NO_THROW(static_cast<void>(cache_maintenance_begin(handle)));
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

TEST(EngineRequests, CacheWriterJoinWaitsOnlyUpToItsLimit) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  // The engine still holds a sender, so the writer cannot end yet.
  handle.set_waits_for_test(EngineWaits{kCommandReplyWait, kMaintenanceEndWait, std::chrono::milliseconds(0)});
  EXPECT_FALSE(handle.join_cache_writer());
  handle.shutdown();
}

// An engine held in a command past the limit is left to end alone; it still ends once free.
TEST(EngineRequests, ShutdownWaitsForTheEngineOnlyUpToItsLimit) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.set_waits_for_test(EngineWaits{kCommandReplyWait, kMaintenanceEndWait, kCacheWriterJoinWait,
                                        std::chrono::milliseconds(20)});
  std::promise<void> release;
  hold_engine(handle, release.get_future().share());
  EXPECT_FALSE(handle.shutdown());
  EXPECT_FALSE(handle.shutdown()) << "a later call gives the first one's answer";
  release.set_value();
  EXPECT_TRUE(test::wait_thread_gone("zub-engine", std::chrono::seconds(30))) << "the queued Shutdown ended it";
  EXPECT_TRUE(handle.join_cache_writer());
}

// The engine's own stop of a capture ends by itself within the reader's join, the flush's
// send and the wait for its answer; the service's wait for the engine covers all three, so an
// engine that would end is never left (and its cache writer with it).
TEST(EngineRequests, EngineJoinCoversTheEnginesBoundedStop) {
  const EngineEnvironment environment;
  const EngineWaits waits;
  const auto capture_stop = environment.reader_join_limit + environment.reader_options.cache_send_limit + kFlushWait;
  EXPECT_GT(waits.engine_join, capture_stop);
}

TEST(EngineRequests, MaintenanceEndsWhenAnExportFailsAndABadFormatTakesNoGuard) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  EXPECT_CORE_ERROR(handle.export_cache(export_request("csv")), base::ErrorKind::Config,
                    "unknown export format `csv` (use raw or jsonl)");
  try {
    handle.export_cache(export_request("jsonl", "(("));
    ADD_FAILURE() << "a bad filter was exported";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), base::ErrorKind::Config);
  }
  // The guard ended on the way out: the next maintenance is granted.
  EXPECT_FALSE(handle.maintenance_flag()->load());
  EXPECT_TRUE(handle.cache_clear().contains("cache"));
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

// An export whose requester has gone stops and lets go of maintenance, so a capture can start.
TEST(EngineRequests, ExportWhoseRequesterHasGoneEndsItsMaintenance) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.capture_start(StartRequest{});
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  handle.capture_stop();
  store::ExportRequest request = export_request("raw");
  request.dest = (fixture.data_dir() / "partial.zub").string();
  int asks = 0;
  EXPECT_CORE_ERROR(handle.export_cache(request, [&] { return ++asks > 0; }), base::ErrorKind::Io,
                    "Connection reset by peer");
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(std::filesystem::file_size(request.dest.value()), 0u);
  EXPECT_FALSE(handle.maintenance_flag()->load());
  request.dest = (fixture.data_dir() / "whole.zub").string();
  EXPECT_GT(handle.export_cache(request)["bytes"].get<uint64_t>(), 0u);
}

// The handle hands its export the service's files of its data directory.
TEST(EngineRequests, ExportOntoTheTokenFileIsRefused) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  const std::filesystem::path token = platform::token_path(fixture.data_dir());
  platform::write_state_file(token, std::string(64, 'e'));
  store::ExportRequest request = export_request("raw");
  request.dest = token.string();
  EXPECT_CORE_ERROR(handle.export_cache(request), base::ErrorKind::Config,
                    "export destination `" + token.string() + "` is a service file");
  EXPECT_EQ(zub::test::read_lines(token), std::vector<std::string>{std::string(64, 'e')});
  EXPECT_FALSE(handle.maintenance_flag()->load());
}

}  // namespace
}  // namespace zub::capture
