// Captures through the engine on the simulated board: records in the ring and the cache
// against what the board sent, the summary of a stop and of a reader that ended by itself,
// and the refusals that depend on a running capture.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "capture/capture_test_support.hpp"
#include "capture/engine_test_support.hpp"
#include "capture/maintenance.hpp"
#include "core/board_test_support.hpp"
#include "store/cache_test_support.hpp"
#include "store/segment_file.hpp"
#include "support/expect_core_error.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;
using test::CaptureFixture;
using Bytes = std::vector<uint8_t>;

Bytes ring_bytes(const store::LiveRing& ring, uint64_t& first_seq) {
  return ring.with_entries([&](const auto& entries, const store::RingStatus&) {
    Bytes bytes;
    first_seq = entries.empty() ? 0 : entries.front().seq;
    for (const store::RingEntry& entry : entries) {
      const auto raw = entry.record->raw();
      bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    return bytes;
  });
}

Bytes segment_bytes(const std::filesystem::path& dir) {
  std::vector<std::pair<uint64_t, std::filesystem::path>> segments;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (store::is_segment_file_name(name)) segments.emplace_back(store::segment_number_of(name).value, entry.path());
  }
  std::sort(segments.begin(), segments.end());
  Bytes bytes;
  for (const auto& [number, path] : segments) {
    const Bytes part = store::test::read_bytes(path);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

// The oracle's bytes from the first record the parser kept: while it hunts for sync it may
// discard the first few records, never more.
void expect_delivered_from_a_record(const sim::StreamOracle& oracle, const Bytes& got) {
  ASSERT_FALSE(got.empty());
  ASSERT_GE(oracle.bytes.size(), got.size());
  const size_t skipped = oracle.bytes.size() - got.size();
  const auto start = std::find_if(oracle.records.begin(), oracle.records.end(),
                                  [&](const auto& record) { return record.offset == skipped; });
  ASSERT_NE(start, oracle.records.end()) << "the kept bytes do not begin at a record";
  EXPECT_LE(start - oracle.records.begin(), 4);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), oracle.bytes.begin() + static_cast<ptrdiff_t>(skipped)));
}

// The same for a capture that ended in a failed read: the bytes the board had put into the
// failed transfers never reach the host, so the kept bytes may also stop short of the end.
void expect_delivered_run_from_a_record(const sim::StreamOracle& oracle, const Bytes& got) {
  ASSERT_FALSE(got.empty());
  for (size_t i = 0; i < std::min<size_t>(oracle.records.size(), 5); ++i) {
    const size_t offset = oracle.records[i].offset;
    if (offset + got.size() > oracle.bytes.size()) break;
    if (std::equal(got.begin(), got.end(), oracle.bytes.begin() + static_cast<ptrdiff_t>(offset))) return;
  }
  ADD_FAILURE() << "the kept bytes are not the delivered bytes from one of the first records on";
}

TEST(EngineCapture, StartedAndStoppedCaptureKeepsTheBoardsRecordsInRingAndCache) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  const nlohmann::json started = handle.capture_start(StartRequest{});
  EXPECT_EQ(started["capture"]["running"], true);
  EXPECT_EQ(started["capture"]["serial"], "ZUB0001");
  EXPECT_EQ(started["capture"]["speed"], "auto");
  fixture.clock().arm();
  fixture.clock().wait_exhausted();

  const nlohmann::json stopped = handle.capture_stop();
  const nlohmann::json& capture = stopped["capture"];
  EXPECT_EQ(capture["running"], false);
  EXPECT_EQ(capture["error"], nullptr);
  ASSERT_TRUE(capture["last"].is_object());
  EXPECT_EQ(capture["last"]["reason"], "stopped");
  EXPECT_EQ(capture["last"]["serial"], "ZUB0001");
  EXPECT_GT(capture["last"]["stats"]["records"].get<uint64_t>(), 0u);
  EXPECT_LE(capture["last"]["started_ms"].get<uint64_t>(), capture["last"]["ended_ms"].get<uint64_t>());
  EXPECT_TRUE(capture["hardware"].is_object());

  const sim::StreamOracle oracle = *fixture.sim().stream_oracle_for_test("ZUB0001");
  ASSERT_GT(oracle.bytes.size(), 100'000u);
  EXPECT_EQ(oracle.dropped_records, 0u);
  uint64_t first_seq = 0;
  const Bytes in_ring = ring_bytes(*handle.ring(), first_seq);
  EXPECT_EQ(first_seq, 1u);
  expect_delivered_from_a_record(oracle, in_ring);
  // The stop flushed the writer: the segments hold the same bytes as the ring.
  EXPECT_TRUE(segment_bytes(fixture.cache_dir()) == in_ring);

  // The effective settings became the saved ones.
  const nlohmann::json config = handle.config_reply()["config"];
  EXPECT_EQ(config["speed"], "auto");
  EXPECT_EQ(config["last_serial"], "ZUB0001");
  // A second stop finds nothing to stop and only replies the snapshot.
  EXPECT_EQ(handle.capture_stop()["capture"]["last"], capture["last"]);
}

TEST(EngineCapture, ShutdownDuringACaptureStopsItAndFlushesTheCache) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  handle.capture_start(StartRequest{});
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  handle.shutdown();
  EXPECT_TRUE(handle.join_cache_writer());

  EXPECT_EQ(fixture.sim().board_model_for_test("ZUB0001")->capture_registers().capture_ctrl(), 0x00);
  const std::vector<std::string> log = fixture.sim().log_lines_for_test();
  EXPECT_EQ(zub::test::log_ops(log, "ctrl-out", "req=0x78").size(), 1u) << "SET_IDLE after the stop";
  uint64_t first_seq = 0;
  const Bytes in_ring = ring_bytes(*handle.ring(), first_seq);
  expect_delivered_from_a_record(*fixture.sim().stream_oracle_for_test("ZUB0001"), in_ring);
  EXPECT_TRUE(segment_bytes(fixture.cache_dir()) == in_ring);
  EXPECT_FALSE(test::thread_running("zub-capture-rea"));
}

// A disk that stops answering mid-capture: the reader drops what the full channel cannot take,
// the stop gives up on the flush, the engine ends and the writer is left in its write.
TEST(EngineCapture, StuckDiskHoldsNeitherTheCaptureNorItsStop) {
  auto ops = std::make_shared<store::test::StuckWriteOps>();
  // About 16 MB: twice the batches the channel holds.
  sim::SimBoardConfig board = test::capture_board("ZUB0001");
  board.stream.rate_mbps = 40;
  CaptureFixture fixture({board}, 400ms);
  EngineHandle& handle = fixture.start({}, [&](EngineEnvironment& environment) {
    environment.segment_ops = ops;
    environment.reader_options.cache_send_limit = 5ms;
  });
  EngineWaits waits;
  waits.cache_writer_join = 50ms;
  handle.set_waits_for_test(waits);
  handle.capture_start(StartRequest{});
  ops->jam();
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  ops->wait_stuck();

  EXPECT_TRUE(handle.shutdown()) << "the engine ended";
  EXPECT_FALSE(test::thread_running("zub-capture-rea"));
  EXPECT_FALSE(handle.join_cache_writer()) << "the writer was left in its write";
  ops->release();
  ASSERT_TRUE(test::wait_thread_gone("zub-cache-write", std::chrono::seconds(30)));

  // Every record the reader parsed was written or counted as dropped.
  ASSERT_EQ(handle.ring()->ring_status().evicted, 0u);
  uint64_t first_seq = 0;
  const Bytes in_ring = ring_bytes(*handle.ring(), first_seq);
  expect_delivered_from_a_record(*fixture.sim().stream_oracle_for_test("ZUB0001"), in_ring);
  const store::CacheStatus cache = handle.cache()->cache_status();
  EXPECT_GT(cache.dropped_batches, store::kCacheQueueSlots);
  EXPECT_EQ(cache.bytes + cache.dropped_bytes, in_ring.size());
}

// Light traffic from a board that flushes its buffer 200 us after a read's first byte: 20 s of
// it come as tens of thousands of small transfers, and the memory the capture holds stays
// within the ring's budget and a quarter, but for the chunks being carved and freed.
TEST(EngineCapture, ShortTransfersAtLightTrafficHoldMemoryBoundedByTheRingBudget) {
  constexpr uint64_t kRingBytes = 16 * 1024 * 1024;
  sim::SimBoardConfig board = test::capture_board("ZUB0001");
  board.stream.rate_mbps = 1;
  board.stream.short_after_us = 200;
  CaptureFixture fixture({board}, 20s);
  std::filesystem::create_directories(fixture.data_dir());
  { std::ofstream(fixture.data_dir() / "config.json") << R"({"live_buffer_bytes": 16777216})"; }
  auto memory = proto::BatchMemory::create();
  EngineHandle& handle =
      fixture.start({}, [&](EngineEnvironment& environment) { environment.reader_options.memory = memory; });
  handle.capture_start(StartRequest{});
  fixture.clock().arm();
  fixture.clock().wait_exhausted();
  const nlohmann::json stopped = handle.capture_stop();
  ASSERT_EQ(stopped["capture"]["last"]["reason"], "stopped");

  const store::RingStatus ring = handle.ring()->ring_status();
  EXPECT_EQ(ring.capacity_bytes, kRingBytes);
  EXPECT_GT(ring.evicted, 0u) << "the stream outgrew the ring";
  EXPECT_GT(ring.next_seq, 50'000u);
  EXPECT_LE(memory->peak_held_bytes(), kRingBytes + kRingBytes / 4 + 2 * proto::BatchMemory::kChunkBytes);
}

TEST(EngineCapture, ReaderEndingByItselfIsNoticedAndSummarisedAsAnError) {
  sim::SimBoardConfig board = test::capture_board("ZUB0001");
  board.stream.disconnect_after_ms = 50;
  // The hook's state outlives the fixture, whose end stops the engine that calls the hook.
  std::promise<nlohmann::json> noticed;
  bool told = false;  // engine thread only
  // No stream time passes until the start has replied: a disconnect inside the start's own
  // enable poll would fail the start instead.
  CaptureFixture fixture({board}, std::chrono::nanoseconds::zero());
  fixture.clock().arm();
  EngineHandle& handle = fixture.start([&](const CaptureEngine& engine) {
    if (told || engine.session || !engine.last_summary) return;
    told = true;
    noticed.set_value(nlohmann::json{{"reason", engine.last_summary->reason},
                                     {"error", engine.capture_error.value_or("")}});
  });
  handle.capture_start(StartRequest{});
  fixture.clock().sleep_for(std::chrono::milliseconds(200));  // opens the gate
  const nlohmann::json seen = noticed.get_future().get();
  EXPECT_EQ(seen["reason"], "error");
  EXPECT_EQ(seen["error"], "bulk read failed: Disconnected");

  const nlohmann::json status = handle.status(std::nullopt);
  EXPECT_EQ(status["capture"]["running"], false);
  EXPECT_EQ(status["capture"]["last"]["reason"], "error");
  EXPECT_EQ(status["capture"]["error"], seen["error"]);
}

// A capture that ended by itself (the IN endpoint halted, or the board dropped off the bus
// and came back with a new address) leaves the next start to clear the halt or open the board
// afresh: records flow again without a recovery.
TEST(EngineCapture, CaptureAfterOneThatEndedByItselfDeliversRecords) {
  struct Case {
    const char* name;
    std::function<void(sim::SimBoardConfig&)> knob;
    const char* first_error;
  };
  // Each start runs with stream time held, so its requests after the enable meet the board
  // before the fault. The second gate opens without moving time, and a reader waiting for the
  // enable then moves it on by one wait (100 ms) before its first pull: the fault comes later
  // than such a wait plus a transfer's fill at the board's 4 MB/s (66 ms), so the second
  // capture always streams first.
  const std::vector<Case> cases = {
      {"stall", [](sim::SimBoardConfig& b) { b.stream.stall_after_ms = 300; }, "bulk read failed: Stall"},
      {"disconnect and replug",
       [](sim::SimBoardConfig& b) {
         b.stream.disconnect_after_ms = 300;
         b.reboot.delay_ms = 10;
       },
       "bulk read failed: Disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimBoardConfig board = test::capture_board("ZUB0001");
    c.knob(board);
    // The hook's state outlives the fixture, whose end stops the engine that calls the hook.
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<CaptureSummary> summaries;  // guarded by mutex
    // Stream time waits for the test (see ReaderEndingByItselfIsNoticedAndSummarisedAsAnError).
    CaptureFixture fixture({board}, std::chrono::nanoseconds::zero());
    fixture.clock().arm();
    EngineHandle& handle = fixture.start([&](const CaptureEngine& engine) {
      if (engine.session || !engine.last_summary) return;
      std::lock_guard lock(mutex);
      if (!summaries.empty() && summaries.back().started_ms == engine.last_summary->started_ms &&
          summaries.back().ended_ms == engine.last_summary->ended_ms) {
        return;
      }
      summaries.push_back(*engine.last_summary);
      ended.notify_all();
    });
    auto wait_for_summaries = [&](size_t count) {
      std::unique_lock lock(mutex);
      return ended.wait_for(lock, std::chrono::seconds(10), [&] { return summaries.size() >= count; });
    };

    handle.capture_start(StartRequest{});
    fixture.clock().sleep_for(std::chrono::milliseconds(200));  // opens the gate
    ASSERT_TRUE(wait_for_summaries(1));
    EXPECT_EQ(handle.status(std::nullopt)["capture"]["error"], c.first_error);
    // Time for the board to come back; the second capture ends as the first did.
    fixture.clock().sleep_for(std::chrono::milliseconds(200));
    handle.inspect_for_test([](CaptureEngine& engine) {
      engine.last_summary.reset();
      return nlohmann::json();
    });
    // Held also through the image load of a board back from its replug: a reader let run
    // during the start would take the stream to its fault, and the board off the bus, while
    // the start still asks the board whether capture is enabled.
    fixture.clock().close();
    EXPECT_NO_THROW(handle.capture_start(StartRequest{}));
    fixture.clock().open();
    ASSERT_TRUE(wait_for_summaries(2));
    std::lock_guard lock(mutex);
    EXPECT_GT(summaries.back().stats.records, 0u);
    uint64_t first_seq = 0;
    expect_delivered_run_from_a_record(*fixture.sim().stream_oracle_for_test("ZUB0001"),
                                       ring_bytes(*handle.ring(), first_seq));
  }
}

// A stall leaves the IN endpoint halted until the host clears it, whatever streams next: the
// throughput probe after such a capture reads the board as a capture would.
TEST(EngineCapture, ProbeAfterACaptureThatStalledReadsTheBoard) {
  sim::SimBoardConfig board = test::capture_board("ZUB0001");
  board.stream.stall_after_ms = 300;
  // The hook's state outlives the fixture, whose end stops the engine that calls the hook.
  std::promise<void> ended;
  bool told = false;  // engine thread only
  CaptureFixture fixture({board}, std::chrono::nanoseconds::zero());
  fixture.clock().arm();
  EngineHandle& handle = fixture.start([&](const CaptureEngine& engine) {
    if (told || engine.session || !engine.last_summary) return;
    told = true;
    ended.set_value();
  });
  handle.capture_start(StartRequest{});
  fixture.clock().sleep_for(std::chrono::milliseconds(200));  // opens the gate
  ended.get_future().get();
  ASSERT_EQ(handle.status(std::nullopt)["capture"]["error"], "bulk read failed: Stall");

  const nlohmann::json probe = handle.probe(std::nullopt, 1.0);
  EXPECT_EQ(probe["checks"]["no_read_errors"], true) << probe.dump();
  EXPECT_GT(probe["host_bytes"].get<uint64_t>(), 0u) << probe.dump();
}

// The same commands answered idle and while a capture runs.
TEST(EngineCapture, CommandsRefusedOnlyWhileCapturing) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  struct Case {
    const char* name;
    std::function<nlohmann::json()> run;
    std::optional<std::string> refusal_while_capturing;  // Busy
    bool idle_too = true;  // also run while idle
  };
  const std::vector<Case> cases = {
      {"speed", [&] { return handle.speed("hs"); }, "stop capture before changing the PHY speed"},
      {"status for another serial", [&] { return handle.status("ZUB0002"); },
       "capture is running on ZUB0001, stop it before selecting ZUB0002"},
      {"status for the capture's serial", [&] { return handle.status("  ZUB0001 "); }, std::nullopt},
      {"maintenance begin",
       [&] {
         nlohmann::json reply = handle.cache_maintenance_begin_request();
         handle.cache_maintenance_end();
         return reply;
       },
       "stop capture before exporting or clearing the cache"},
      {"second start", [&] { return handle.capture_start(StartRequest{}); }, "capture is already running", false},
      {"probe", [&] { return handle.probe(std::nullopt, 3); }, "stop capture before running a throughput probe", false},
      {"firmware upgrade", [&] { return handle.firmware_upgrade("ZUB0001"); },
       "stop capture before upgrading board firmware", false},
      {"recover", [&] { return handle.recover(std::nullopt, 1); }, "stop capture before recovering the board", false},
      {"io set", [&] { return handle.io_set(1); }, std::nullopt},
  };
  for (bool capturing : {false, true}) {
    if (capturing) {
      handle.capture_start(StartRequest{});
      fixture.clock().arm();
      fixture.clock().wait_exhausted();
    }
    for (const Case& c : cases) {
      if (!capturing && !c.idle_too) continue;
      SCOPED_TRACE(std::string(c.name) + (capturing ? " while capturing" : " idle"));
      if (capturing && c.refusal_while_capturing) {
        EXPECT_CORE_ERROR(c.run(), base::ErrorKind::Busy, *c.refusal_while_capturing);
      } else {
        EXPECT_NO_THROW(c.run());
      }
    }
  }
  EXPECT_EQ(handle.status(std::nullopt)["capture"]["running"], true);
  EXPECT_EQ(handle.capture_stop()["capture"]["last"]["reason"], "stopped");
}

TEST(EngineCapture, StartIsRefusedDuringMaintenanceAndChangesNothing) {
  CaptureFixture fixture;
  EngineHandle& handle = fixture.start();
  const store::RingStatus before = handle.ring()->ring_status();
  {
    MaintenanceGuard guard = cache_maintenance_begin(handle);
    EXPECT_CORE_ERROR(handle.capture_start(StartRequest{}), base::ErrorKind::Busy,
                      "cache maintenance is in progress");
    EXPECT_CORE_ERROR(static_cast<void>(cache_maintenance_begin(handle)), base::ErrorKind::Busy,
                      "another cache operation is in progress");
  }
  EXPECT_FALSE(handle.maintenance_flag()->load());
  const nlohmann::json status = handle.status(std::nullopt);
  EXPECT_EQ(status["capture"]["running"], false);
  EXPECT_EQ(handle.ring()->ring_status().next_seq, before.next_seq);
}

}  // namespace
}  // namespace zub::capture
