// The simulated board's capture stream read through the UsbHost interface: its records, its
// pace on the simulator's clock, its counters, IO edges and the stream faults.
#include "sim/stream_source.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "proto/record_parser.hpp"
#include "sim/stream_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "traffic/stream_clock.hpp"

namespace zub::sim {
namespace {

using platform::TransferFailure;
using proto::RecordKind;
using test::StreamBoard;
using test::StreamReader;
using namespace std::chrono_literals;

constexpr size_t kTransfer = 256 * 1024;

std::vector<proto::CaptureRecord> parse_all(const std::vector<uint8_t>& bytes, size_t chunk = 4093) {
  proto::RecordParser parser(proto::ParserOptions{.keep_payload = true});
  std::vector<proto::CaptureRecord> records;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    parser.parse(std::span<const uint8_t>(bytes).subspan(at, std::min(chunk, bytes.size() - at)), records);
  }
  parser.finish(records);
  return records;
}

// The parsed records are the generator's, byte for byte, in order.
void expect_records_match(const std::vector<uint8_t>& bytes, const StreamOracle& oracle) {
  const auto records = parse_all(bytes);
  ASSERT_EQ(records.size(), oracle.records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& intended = oracle.records[i];
    ASSERT_EQ(records[i].kind(), intended.kind) << "record " << i;
    ASSERT_EQ(records[i].raw().size(), intended.size) << "record " << i;
    ASSERT_TRUE(std::equal(records[i].raw().data(), records[i].raw().data() + intended.size,
                           bytes.begin() + static_cast<std::ptrdiff_t>(intended.offset)))
        << "record " << i;
  }
}

TEST(SimStream, CaptureStreamParsesIntoTheGeneratorsRecordsAtItsRate) {
  StreamBoard board;
  StreamReader reader(board.device(), 8, kTransfer);
  EXPECT_FALSE(reader.take(1ms)) << "no capture, no data";
  board.start_capture();
  const auto start = board.clock().now();
  reader.read_until(2'000'000);
  const double seconds = std::chrono::duration<double>(board.clock().now() - start).count();
  board.stop_capture();
  reader.drain();

  const StreamOracle oracle = board.oracle();
  EXPECT_EQ(reader.bytes, oracle.bytes);
  EXPECT_EQ(oracle.delivered, reader.bytes.size());
  ASSERT_GE(oracle.records.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(oracle.records[i].kind, RecordKind::Sync) << i;
  expect_records_match(reader.bytes, oracle);

  // Completions of many lengths, records cut anywhere; the last one short after the stop.
  EXPECT_TRUE(std::all_of(reader.results.begin(), reader.results.end(), [](const auto& r) { return r.ok(); }));
  std::vector<size_t> lengths;
  for (const auto& result : reader.results) lengths.push_back(result.length);
  EXPECT_GT(std::count_if(lengths.begin(), lengths.end(), [](size_t n) { return n % 4 != 0; }), 0);
  EXPECT_GT(std::count(lengths.begin(), lengths.end(), kTransfer), 0);

  // The default pace is a few MB/s of the simulator's time.
  EXPECT_GT(reader.bytes.size() / seconds, 3.5e6);
  EXPECT_LT(reader.bytes.size() / seconds, 4.5e6);

  // The counters follow what left the board.
  const CaptureCounters counters = board.counters();
  const auto transactions = static_cast<uint32_t>(std::count_if(
      oracle.records.begin(), oracle.records.end(), [](const auto& r) { return r.kind == RecordKind::Transaction; }));
  EXPECT_EQ(counters.bytes, static_cast<uint32_t>(reader.bytes.size()));
  EXPECT_EQ(counters.packets, transactions);
  EXPECT_EQ(counters.seq, transactions);
  EXPECT_EQ(counters.capture_packets, transactions);
  EXPECT_EQ(counters.events, oracle.records.size() - transactions);
  EXPECT_EQ(counters.drops, 0u);
}

// At light traffic a read that holds bytes ends short after the board's flush time, so
// transfers come small and often; without the knob it waits until it is full.
TEST(SimStream, ReadHoldingBytesEndsShortAfterItsFirstBytesWaited) {
  struct Case {
    const char* name;
    std::optional<uint32_t> short_after_us;
    bool all_full;
  };
  const Case cases[] = {{"only full reads", std::nullopt, true}, {"short after 200 us", 200, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardConfig config;  // a few MB/s: a full read waits tens of milliseconds
    config.stream.random_cuts = false;
    config.stream.short_after_us = c.short_after_us;
    StreamBoard board(config);
    StreamReader reader(board.device(), 8, kTransfer);
    board.start_capture();
    const auto start = board.clock().now();
    reader.read_until(2 * kTransfer);
    const auto took = board.clock().now() - start;
    board.stop_capture();
    reader.drain();
    EXPECT_EQ(reader.bytes, board.oracle().bytes) << "nothing lost or reordered";
    if (c.all_full) {
      EXPECT_EQ(reader.results.front().length, kTransfer);
      continue;
    }
    // Each read ends at most a millisecond (the simulator's time step) after its flush time.
    ASSERT_GT(reader.results.size(), 2 * kTransfer / 16384);
    for (size_t i = 0; i + 1 < reader.results.size(); ++i) {
      ASSERT_GT(reader.results[i].length, 0u) << i;
      ASSERT_LT(reader.results[i].length, 16384u) << i;
    }
    EXPECT_LT(took, std::chrono::seconds(1)) << "the rate is unchanged";
  }
}

TEST(SimStream, SetIdleStopsTheStreamAndPendingReadsWait) {
  StreamBoard board;
  StreamReader reader(board.device(), 8, kTransfer);
  board.start_capture();
  reader.read_until(300'000);
  ASSERT_TRUE(board.device().control_out(0x78, 0, 0, {}, 500ms).ok());
  reader.drain();
  const size_t delivered = reader.bytes.size();
  EXPECT_EQ(delivered, board.oracle().delivered);
  board.clock().advance(10s);
  EXPECT_FALSE(reader.take(1ms));
  EXPECT_EQ(reader.queue().pending(), 8u);
  EXPECT_EQ(board.counters().bytes, delivered);
}

TEST(SimStream, IoEdgesFollowTheEventMask) {
  SimBoardConfig config;
  config.stream.io_toggle_ms = 1;
  StreamBoard board(config);
  board.indirect(0xED, 0x01);  // IO0 only
  StreamReader reader(board.device(), 8, kTransfer);
  board.start_capture();
  reader.read_until(1'500'000);
  board.stop_capture();
  reader.drain();
  const auto records = parse_all(reader.bytes);
  size_t io = 0;
  for (const auto& record : records) {
    if (record.kind() != RecordKind::Io) continue;
    ++io;
    EXPECT_EQ(record.io().lines & 0x08, 0) << "IO1 is masked";
  }
  EXPECT_GT(io, 10u);
  expect_records_match(reader.bytes, board.oracle());
}

// A light load with idle bus time between bursts: each record reaches the host with the
// board's time when it was made, behind the clock by at most a small read's fill time, and
// the IO lines toggle on their schedule in the stream and in the registers.
TEST(SimStream, RecordTimesKeepToTheBoardClockAndIoEdgesComeOnSchedule) {
  SimBoardConfig config;
  config.stream.rate_mbps = 1;
  config.stream.io_toggle_ms = 100;
  StreamBoard board(config);
  board.indirect(0xED, 0x03);  // both lines
  StreamReader reader(board.device(), 8, 4096);  // about 4 ms of traffic each at 1 MB/s
  board.clock().advance(2s);  // the board has been up a while
  board.start_capture();
  const auto start = board.clock().now();
  const uint64_t start_ticks = board.board_ticks();
  proto::RecordParser parser(proto::ParserOptions{.keep_payload = true});
  std::vector<proto::CaptureRecord> records;
  size_t parsed = 0;
  size_t seen = 0;
  // The records the reads since the last look completed, against the board's clock now.
  const auto check_new_records = [&] {
    parser.parse(std::span<const uint8_t>(reader.bytes).subspan(parsed), records);
    parsed = reader.bytes.size();
    const uint64_t now = board.board_ticks();
    for (; seen < records.size(); ++seen) {
      const std::optional<uint64_t> ts = traffic::test::record_ts(records[seen]);
      if (!ts) continue;
      ASSERT_LE(*ts, now + traffic::kTicksPerMicroframe) << "record " << seen << " is ahead of the board";
      ASSERT_GE(*ts + 10 * traffic::kTicksPerMs, now) << "record " << seen << " lags the board";
    }
  };
  while (board.clock().now() - start < 3s) {
    ASSERT_TRUE(reader.take());
    ASSERT_NO_FATAL_FAILURE(check_new_records());
  }
  const uint8_t levels = board.read_indirect(0xE3) & 0xC0;
  board.stop_capture();
  reader.drain();
  ASSERT_NO_FATAL_FAILURE(check_new_records());
  parser.finish(records);
  expect_records_match(reader.bytes, board.oracle());
  EXPECT_GT(traffic::test::expect_sofs_on_the_clock(records), 23'000u) << "3 s of microframes";

  // One edge each 100 ms of board time, the lines taking turns; the register shows the last.
  std::vector<proto::IoEvent> edges;
  for (const auto& record : records) {
    if (record.kind() == RecordKind::Io) edges.push_back(record.io());
  }
  ASSERT_GE(edges.size(), 29u);
  EXPECT_LE(edges.size(), 31u);
  const uint64_t period = 100 * traffic::kTicksPerMs;
  EXPECT_EQ(edges[0].ts, start_ticks + period);
  for (size_t i = 1; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].ts - edges[i - 1].ts, period) << i;
    EXPECT_EQ((edges[i].lines ^ edges[i - 1].lines) & 0x0C, 0x0C) << "the other line, " << i;
  }
  EXPECT_EQ(levels, (edges.back().lines & 0x03) << 6);
}

// The IO levels follow the board's clock while nobody reads the stream; a masked line changes
// its level without a record.
TEST(SimStream, IoLevelsFollowTheBoardClockWithoutAReader) {
  SimBoardConfig config;
  config.stream.rate_mbps = 1;
  config.stream.io_toggle_ms = 100;
  StreamBoard board(config);
  board.start_capture();
  board.clock().advance(50ms);
  std::vector<uint8_t> levels;
  for (int i = 0; i < 10; ++i) {
    levels.push_back(board.read_indirect(0xE3) & 0xC0);
    board.clock().advance(100ms);
  }
  // Each look falls between two edges, so each differs from the one before.
  for (size_t i = 1; i < levels.size(); ++i) EXPECT_NE(levels[i], levels[i - 1]) << i;
}

// A pause the board buffer outlasts loses what the bus carried then; a long one loses most of
// it without the board making it. Either way the stream resumes on the clock, IO edges too.
TEST(SimStream, HostThatFallsBehindGetsOverflowAndDroppedRecords) {
  for (const auto pause : {1s, 10s}) {
    SCOPED_TRACE(pause.count());
    SimBoardConfig config;
    config.stream.fifo_bytes = 64 * 1024;
    config.stream.io_toggle_ms = 30;
    StreamBoard board(config);
    board.indirect(0xED, 0x03);
    StreamReader reader(board.device(), 1, 4096);
    board.start_capture();
    reader.read_until(300'000);  // 75 ms, two IO edges
    board.clock().advance(pause);  // the host reads nothing
    reader.read_until(700'000);
    board.stop_capture();
    reader.drain();

    const StreamOracle oracle = board.oracle();
    EXPECT_GT(oracle.dropped_records, 0u);
    expect_records_match(reader.bytes, oracle);
    const auto records = parse_all(reader.bytes);
    // Each loss is reported by an overflow record and a dropped record with the lost packets.
    uint64_t reported = 0;
    size_t reports = 0;
    for (size_t i = 0; i + 1 < records.size(); ++i) {
      if (records[i].kind() != RecordKind::Overflow) continue;
      ASSERT_EQ(records[i + 1].kind(), RecordKind::Dropped);
      reported += records[i + 1].dropped().packets;
      ++reports;
    }
    EXPECT_GT(reports, 0u);
    const CaptureCounters counters = board.counters();
    EXPECT_GT(counters.drops, 0u);
    EXPECT_EQ(reported, counters.drops);
    EXPECT_EQ(counters.sdram_drops, counters.drops);
    EXPECT_EQ(counters.bytes, static_cast<uint32_t>(reader.bytes.size()));
    // The stamps after the gap widen right: the stream resumes with a sync.
    EXPECT_GT(traffic::test::expect_sofs_on_the_clock(records), 50u);
    // The IO edges that reached the host keep their schedule, and their levels count the
    // lost edges too: the lines take turns.
    const uint64_t period = 30 * traffic::kTicksPerMs;
    std::optional<proto::IoEvent> last;
    size_t edges = 0;
    for (const auto& record : records) {
      if (record.kind() != RecordKind::Io) continue;
      const proto::IoEvent& io = record.io();
      if (last) {
        ASSERT_EQ((io.ts - last->ts) % period, 0u) << edges;
        unsigned line = (last->lines & 0x08) ? 1 : 0;
        unsigned levels = last->lines & 0x03;
        for (uint64_t n = (io.ts - last->ts) / period; n != 0; --n) {
          line ^= 1;
          levels ^= 1u << line;
        }
        EXPECT_EQ(io.lines, levels | 4u << line) << edges;
      }
      last = io;
      ++edges;
    }
    EXPECT_GT(edges, 2u);
  }
}

TEST(SimStream, JunkInTheStreamIsSkippedAndTheRecordsSurvive) {
  SimBoardConfig config;
  config.stream.junk_rate = 3000;
  StreamBoard board(config);
  StreamReader reader(board.device(), 8, kTransfer);
  board.start_capture();
  reader.read_until(500'000);
  board.stop_capture();
  reader.drain();
  proto::RecordParser parser;
  parser.parse(reader.bytes);
  EXPECT_GT(parser.stats().junk_spots, 0u);
  expect_records_match(reader.bytes, board.oracle());
}

TEST(SimStream, EndpointFaults) {
  struct Case {
    const char* name;
    std::optional<uint32_t> disconnect_after_ms;
    std::optional<uint32_t> stall_after_ms;
    TransferFailure failure;
  };
  const Case cases[] = {
      {"disconnect mid-capture", 200, std::nullopt, TransferFailure::Disconnected},
      {"stalled endpoint", std::nullopt, 200, TransferFailure::Stall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimBoardConfig config;
    config.stream.disconnect_after_ms = c.disconnect_after_ms;
    config.stream.stall_after_ms = c.stall_after_ms;
    StreamBoard board(config);
    StreamReader reader(board.device(), 8, kTransfer);
    board.start_capture();
    reader.read_until(10'000'000);  // ends at the failure
    ASSERT_FALSE(reader.results.back().ok());
    EXPECT_EQ(reader.results.back().error->failure, c.failure);
    // Every read that was waiting ends the same way, and so does the next one.
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE(reader.take(1ms, false));
      EXPECT_EQ(reader.results.back().error->failure, c.failure);
    }
    const bool gone = c.failure == TransferFailure::Disconnected;
    if (gone) {
      // A board that has left the bus refuses the next read at its submit.
      EXPECT_THROW(reader.queue().submit(0, kTransfer), platform::HostError);
    } else {
      reader.queue().submit(0, kTransfer);
      ASSERT_TRUE(reader.take(1ms, false));
      EXPECT_EQ(reader.results.back().error->failure, c.failure);
    }
    EXPECT_EQ(board.oracle().bytes, reader.bytes) << "nothing was lost before the fault";
    EXPECT_EQ(board.host().enumerate().empty(), gone);
  }
}

TEST(SimStream, ReadsThatNeverComeBackAfterACancel) {
  FaultRule hang;
  hang.on = SimOp::BulkIn;
  hang.action.kind = FaultActionKind::Hang;
  hang.skip = 20;
  hang.count = 1;
  StreamBoard board(SimBoardConfig(), {hang});
  StreamReader reader(board.device(), 8, kTransfer);
  board.start_capture();
  reader.read_until(3'000'000);
  reader.queue().cancel_all();
  size_t cancelled = 0;
  while (reader.take(1ms, false)) ++cancelled;
  EXPECT_EQ(cancelled, 7u);
  EXPECT_EQ(reader.queue().pending(), 1u);
  EXPECT_EQ(reader.queue().release(5ms), 1u) << "the hung read stays with the simulator";
  EXPECT_EQ(board.host().complete_hung_transfers_for_test(), 1u);
}

// A buffer shorter than a transfer is copied into the transfers; a longer one hands out views
// of whole transfers, with a copy only where the replay wraps round.
TEST(SimStream, MaxRateReplaysAPreparedBuffer) {
  for (size_t replay_size : {size_t{100'000}, 3 * kTransfer + 1000}) {
    SCOPED_TRACE(replay_size);
    SimBoardConfig config;
    config.stream.max_rate = true;
    config.stream.random_cuts = false;
    StreamBoard board(config, {}, false);
    auto replay = std::make_shared<std::vector<uint8_t>>(replay_size);
    for (size_t i = 0; i < replay->size(); ++i) (*replay)[i] = static_cast<uint8_t>(i * 7 + i / 251);
    ASSERT_TRUE(board.host().set_stream_replay_for_test(test::kSerial, replay));
    StreamReader reader(board.device(), 8, kTransfer);
    board.start_capture();
    const auto start = board.clock().now();
    reader.read_until(10 * kTransfer);
    EXPECT_EQ(board.clock().now(), start) << "at max rate no time passes";
    for (size_t i = 0; i < reader.bytes.size(); ++i) {
      ASSERT_EQ(reader.bytes[i], (*replay)[i % replay->size()]) << i;
    }
    EXPECT_TRUE(std::all_of(reader.results.begin(), reader.results.end(),
                            [](const auto& r) { return r.ok() && r.length == kTransfer; }));
  }
}

TEST(SimStream, ReaderOnItsOwnThreadWhileAnotherControlsTheBoard) {
  StreamBoard board;
  StreamReader reader(board.device(), 8, kTransfer);
  std::thread thread([&] {
    // Idle waits before the enable move the test clock on; none of them blocks.
    while (reader.bytes.size() < 1'000'000) reader.take();
  });
  board.start_capture();
  for (int i = 0; i < 20; ++i) board.counters();
  thread.join();
  board.stop_capture();
  reader.drain();
  EXPECT_EQ(reader.bytes, board.oracle().bytes);
}

TEST(SimStream, InRealTimeAWaitingReaderWakesWhenCaptureStarts) {
  SimConfig config = default_sim_config();
  config.boards[0].logic = LogicKind::Capture;
  config.boards[0].stream.max_rate = true;
  SimOptions options;
  options.keep_stream = true;
  SimHost host(config, options);
  auto device = host.open(host.enumerate().at(0));
  auto queue = device->open_bulk(0x81);
  queue->submit(0, 4096);
  std::optional<platform::BulkCompletion> completion;
  std::thread reader([&] { completion = queue->next_completion(1min); });  // never runs out
  const std::vector<uint8_t> enable{0x08, 0xE2, 0x09, 0x11};
  ASSERT_TRUE(device->control_out(0x7C, 0, 0, enable, 1500ms).ok());
  reader.join();
  ASSERT_TRUE(completion.has_value());
  EXPECT_TRUE(completion->result.ok());
  EXPECT_EQ(std::vector<uint8_t>(completion->data.begin(), completion->data.end()),
            host.stream_oracle_for_test(test::kSerial)->bytes);
}

TEST(SimStream, ConfigFileIsLookedAtEvery100msWhileStreaming) {
  zub::test::TempDir dir;
  const auto path = dir.path() / "sim.json";
  zub::test::write_file(path, R"({"boards": [{"serial": "ZUB0001", "logic": "capture"}]})");
  test::StreamClock clock;
  SimOptions options;
  options.config_path = path;
  options.now = [&] { return clock.now(); };
  options.sleep = [&](std::chrono::milliseconds d) { clock.advance(d); };
  SimHost host(options);
  auto device = host.open(host.enumerate().at(0));
  const std::vector<uint8_t> enable{0x08, 0xE2, 0x09, 0x11};
  ASSERT_TRUE(device->control_out(0x7C, 0, 0, enable, 1500ms).ok());
  std::vector<uint8_t> reply(4);
  ASSERT_TRUE(device->control_in(0x75, 0, 1, reply, 500ms).ok());

  zub::test::write_file(path, R"({"boards": [{"serial": "ZUB0001", "logic": "capture"}],
                                  "faults": [{"on": "ctrl-in", "request": "0x75", "action": "stall"}]})");
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + 2s);
  clock.advance(50ms);
  EXPECT_TRUE(device->control_in(0x75, 0, 1, reply, 500ms).ok()) << "looked at 50 ms ago";
  clock.advance(50ms);
  EXPECT_EQ(device->control_in(0x75, 0, 1, reply, 500ms).error->failure, TransferFailure::Stall);
}

}  // namespace
}  // namespace zub::sim
