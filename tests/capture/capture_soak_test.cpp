// A long capture on the simulated board in real time, for the sanitizer builds: disabled by
// default, run with --gtest_also_run_disabled_tests (ZUB_SOAK_SECONDS sets its length, 30 s
// unless given).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_test_support.hpp"
#include "capture/engine_handle.hpp"
#include "capture/engine_start.hpp"
#include "sim/sim_host.hpp"
#include "store/records_query.hpp"
#include "support/temp_dir.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;

// The soak length comes from ZUB_SOAK_SECONDS when it is set and non-empty, and is 30 s otherwise.
std::chrono::seconds soak_length() {
  const char* text = std::getenv("ZUB_SOAK_SECONDS");
  if (!text || !*text) return 30s;
  // strtoul reads only leading decimal digits, so "12x" gives 12 s. Text with no digits gives 0 s,
  // which skips the poll loop and leaves seen at 0 for the check after the stop.
  return std::chrono::seconds(std::strtoul(text, nullptr, 10));
}

TEST(CaptureSoak, DISABLED_CaptureAtTheDefaultRateInRealTime) {
  zub::test::TempDir temp;
  EngineEnvironment environment;
  environment.usb = std::make_shared<sim::SimHost>(sim::SimConfig{{test::capture_board("ZUB0001")}, {}},
                                                   sim::SimOptions{});
  environment.clock = shared_system_clock();
  // Every lookup the engine makes through env finds nothing.
  environment.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EngineHandle handle = start_engine(platform::EngineOptions{temp.path() / "data", true}, std::move(environment));

  ASSERT_EQ(handle.capture_start(StartRequest{})["capture"]["running"], true);
  // The test's own length runs on steady_clock in real time, while the engine is given the system
  // clock.
  const auto end = std::chrono::steady_clock::now() + soak_length();
  uint64_t since = 0;
  uint64_t seen = 0;
  int polls = 0;
  while (std::chrono::steady_clock::now() < end) {
    // Polls every 200 ms, so the default 30 s soak makes about 150 polls.
    std::this_thread::sleep_for(200ms);
    const nlohmann::json status = handle.status(std::nullopt);
    // The capture must stay running with no error at every poll; dump() puts the whole status in
    // the failure message.
    ASSERT_EQ(status["capture"]["running"], true) << status.dump();
    ASSERT_EQ(status["capture"]["error"], nullptr) << status.dump();
    store::RecordsQuery query;
    query.since = since;
    query.limit = store::kMaxRecordsLimit;
    const store::RecordsSelection selection = handle.records(query);
    std::string reply;
    // The reply text is built for every batch and then discarded, so the reply writer runs for the
    // whole soak.
    write_records_reply(reply, selection);
    // Moves since just past the newest record read, so the next query returns only new records. If
    // the last entry has seq 41, the next poll asks from 42.
    if (!selection.entries.empty()) since = selection.entries.back().seq + 1;
    seen += selection.entries.size();
    ++polls;
  }
  const nlohmann::json stopped = handle.capture_stop()["capture"];
  // A stop requested by the caller is reported with the reason "stopped".
  EXPECT_EQ(stopped["last"]["reason"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["error"], nullptr);
  EXPECT_GT(seen, 0u);

  const store::RingStatus ring = handle.ring()->ring_status();
  const store::CacheStatus cache = handle.cache()->cache_status();
  // After the stop, both the ring and the cache must hold data, and the cache must show no dropped
  // batch and no error.
  EXPECT_GT(ring.next_seq, 1u);
  EXPECT_GT(cache.bytes, 0u);
  EXPECT_EQ(cache.dropped_batches, 0u);
  EXPECT_EQ(cache.last_error, std::nullopt);
  std::printf("soak: %d polls, %llu records read, ring next_seq %llu, cache %llu bytes in %llu segments, "
              "records %s\n",
              polls, static_cast<unsigned long long>(seen), static_cast<unsigned long long>(ring.next_seq),
              static_cast<unsigned long long>(cache.bytes), static_cast<unsigned long long>(cache.segments),
              stopped["last"]["stats"]["records"].dump().c_str());
  // The engine is shut down before the cache writer is joined, and the join is expected to report
  // true.
  handle.shutdown();
  EXPECT_TRUE(handle.join_cache_writer());
}

}  // namespace
}  // namespace zub::capture
