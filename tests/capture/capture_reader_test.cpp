// The capture reader against a scripted bulk queue: reassembly, ring and batch contents, the
// batch threshold, stop and drain, the exit texts, the bounded wait for cancelled reads, and
// a cache writer that takes no batches, also against a board streaming in real time.
#include "capture/capture_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>

#include "capture/reader_test_support.hpp"
#include "proto/record_parser.hpp"
#include "support/expect_core_error.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::capture {
namespace {

using test::FakeClock;
using test::FakeUsb;
using test::ReaderStep;
using test::ScriptedBulkQueue;
using traffic::Bytes;
using platform::TransferFailure;

constexpr uint64_t kRingBytes = 256ull * 1024 * 1024;

struct Outcome {
  std::optional<std::string> exit_text;
  std::vector<Bytes> batches;
  std::vector<proto::CaptureRecord> ring;
  proto::ParserStats stats;
  store::CacheStatus cache;  // the drops the reader counted
};

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes raw_of(const std::vector<proto::CaptureRecord>& records) {
  Bytes out;
  for (const auto& r : records) out.insert(out.end(), r.raw().begin(), r.raw().end());
  return out;
}

// What a live parser makes of the same transfers, the end of stream included.
struct Reference {
  std::vector<proto::CaptureRecord> records;
  proto::ParserStats stats;
};

Reference reference_parse(const std::vector<Bytes>& chunks, bool live_data) {
  proto::RecordParser parser({.keep_payload = live_data, .require_sync = true, .synced = false});
  Reference ref;
  for (const Bytes& c : chunks) parser.parse(c, ref.records);
  if (auto pending = parser.take_pending()) parser.emit_record(std::move(*pending), ref.records);
  ref.stats = parser.stats();
  return ref;
}

// Three syncs for the live parser to find its footing: consumed, never emitted.
Bytes lead_in() {
  Bytes out;
  for (int i = 0; i < 3; ++i) traffic::append_sync(out, 1000 + i, 0, 0);
  return out;
}

// Records of unknown type, 4096 bytes each (L = 4090, no padding).
Bytes records_4k(size_t count) {
  Bytes out;
  const Bytes body(4090, 0x5A);
  for (size_t i = 0; i < count; ++i) traffic::append_raw_record(out, 0x50, static_cast<uint32_t>(i), body);
  return out;
}

// An OUT token group that opens a transaction.
Bytes out_token() {
  Bytes out;
  const uint8_t token[] = {0xE1, 0x02, 0x03};
  traffic::PacketPlan packet{.code = 0x11, .ts24 = 5, .bytes = token};
  traffic::append_group(out, {.type = 1, .addr = 2, .ep = 1, .incomplete = true}, {&packet, 1});
  return out;
}

struct RunSetup {
  bool live_data = true;
  bool writer_gone = false;
  std::optional<size_t> hung_slot = std::nullopt;
  std::optional<size_t> hung_returns_after = std::nullopt;
  std::optional<platform::HostError> submit_failure = std::nullopt;
  std::chrono::milliseconds cache_send_limit = store::kCacheSendLimit;
  uint64_t ring_bytes = kRingBytes;
  std::shared_ptr<proto::BatchMemory> memory = nullptr;
};

class CaptureReaderTest : public ::testing::Test {
 protected:
  Outcome run(std::vector<ReaderStep> steps, RunSetup setup = {}) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto queue = std::make_unique<ScriptedBulkQueue>(std::deque<ReaderStep>(steps.begin(), steps.end()), stop,
                                                     clock_, usb_);
    if (setup.hung_slot) queue->hang_on_cancel(*setup.hung_slot, setup.hung_returns_after);
    for (size_t slot = 0; slot < kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
    queue->start_counting();
    queue->submit_failure = setup.submit_failure;
    auto ring = std::make_shared<store::LiveRing>(setup.ring_bytes);
    auto stats = std::make_shared<SharedParserStats>();
    auto cache = std::make_shared<store::Cache>(std::make_shared<const platform::HeldFolder>(), config::CacheConfig{}, store::CacheState{},
                                                store::system_segment_file_ops());
    auto [sender, receiver] = store::make_cache_channel();
    if (setup.writer_gone) receiver.close();
    cache_ = cache;
    receiver_ = &receiver;
    std::promise<std::optional<std::string>> done;
    std::future<std::optional<std::string>> report = done.get_future();

    CaptureReaderOptions options;
    options.clock = clock_;
    options.cache_send_limit = setup.cache_send_limit;
    options.memory = setup.memory;
    run_capture_reader(CaptureReaderInputs{std::move(queue), stop, ring, std::move(sender), stats, std::move(done),
                                           setup.live_data, cache},
                       options);

    Outcome out;
    EXPECT_EQ(report.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    out.exit_text = report.get();
    if (!setup.writer_gone) {
      std::optional<store::CacheMessage> message;
      while (receiver.receive_for(std::chrono::milliseconds(0), message) == platform::ReceiveStatus::Received) {
        out.batches.push_back(std::move(std::get<store::CacheBatch>(*message).bytes()));
        message.reset();
      }
    }
    ring->with_entries([&](const auto& entries, const store::RingStatus&) {
      for (const store::RingEntry& e : entries) out.ring.push_back(*e.record);
    });
    out.stats = stats->snapshot();
    out.cache = cache->cache_status();
    receiver_ = nullptr;
    return out;
  }

  // A step where the writer takes one batch off the channel.
  ReaderStep writer_takes_one() {
    return ReaderStep::call([this] {
      std::optional<store::CacheMessage> message;
      EXPECT_EQ(receiver_->receive_for(std::chrono::milliseconds(0), message), platform::ReceiveStatus::Received);
    });
  }

  // A step that notes the cache's error as it is then.
  ReaderStep note_cache_error() {
    return ReaderStep::call([this] { cache_errors_.push_back(cache_->cache_status().last_error); });
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The running capture's cache and the writer's end of its channel, for steps to use.
  std::shared_ptr<store::Cache> cache_;
  store::CacheReceiver* receiver_ = nullptr;
  std::vector<std::optional<std::string>> cache_errors_;
  std::shared_ptr<FakeUsb> usb_ = std::make_shared<FakeUsb>();
};

// Generated traffic cut into transfers of uneven sizes, so records straddle every boundary.
TEST_F(CaptureReaderTest, RecordsSplitAcrossTransfersReachRingAndCacheWholeAndInOrder) {
  for (bool live_data : {true, false}) {
    SCOPED_TRACE(live_data ? "live data" : "no live data");
    usb_ = std::make_shared<FakeUsb>();
    traffic::TrafficGenerator generator(traffic::TrafficOptions{.seed = 11});
    std::vector<traffic::IntendedRecord> oracle;
    generator.set_oracle(&oracle);
    Bytes stream;
    generator.generate(stream, 3 * 1024 * 1024);

    std::vector<Bytes> chunks;
    const size_t sizes[] = {262'144, 100'003, 7, 1, 262'143, 150'001, 3};
    for (size_t at = 0, i = 0; at < stream.size(); ++i) {
      const size_t n = std::min(sizes[i % std::size(sizes)], stream.size() - at);
      chunks.emplace_back(stream.begin() + at, stream.begin() + at + n);
      at += n;
    }
    std::vector<ReaderStep> steps;
    for (const Bytes& c : chunks) steps.push_back(ReaderStep::data(c));

    const Outcome out = run(steps, {.live_data = live_data});
    EXPECT_EQ(out.exit_text, std::nullopt);

    // The first three records (lead-in syncs) are the parser's hunt; everything after them
    // arrives once, whole, in stream order.
    ASSERT_GT(oracle.size(), 3u);
    const Bytes expected(stream.begin() + static_cast<ptrdiff_t>(oracle[3].offset), stream.end());
    ASSERT_EQ(out.ring.size(), oracle.size() - 3);
    for (size_t i = 0; i < out.ring.size(); ++i) {
      ASSERT_EQ(out.ring[i].raw().size(), oracle[i + 3].size) << "record " << i;
    }
    EXPECT_TRUE(raw_of(out.ring) == expected);
    EXPECT_TRUE(concat(out.batches) == expected);
    ASSERT_FALSE(out.batches.empty());
    for (size_t i = 0; i + 1 < out.batches.size(); ++i) {
      EXPECT_GE(out.batches[i].size(), kCacheBatchBytes) << "batch " << i;
    }
    const uint64_t payload = std::accumulate(out.ring.begin(), out.ring.end(), uint64_t{0},
                                             [](uint64_t sum, const auto& r) { return sum + r.payload_bytes(); });
    EXPECT_EQ(payload > 0, live_data);

    const Reference ref = reference_parse(chunks, live_data);
    EXPECT_EQ(out.stats, ref.stats);
    EXPECT_EQ(out.stats.bytes_in, stream.size());
    EXPECT_EQ(usb_->submits, chunks.size());
    EXPECT_EQ(usb_->cancels, 1u);
    EXPECT_EQ(usb_->submits_after_stop, 0u);
    EXPECT_EQ(usb_->releases, 1u);
    EXPECT_EQ(usb_->left_at_release, 0u);
    EXPECT_FALSE(usb_->destroyed_before_release);
  }
}

TEST_F(CaptureReaderTest, BatchGoesToTheWriterOnceItHoldsAQuarterMebibyte) {
  struct Case {
    const char* name;
    std::vector<size_t> transfers;  // 4 KiB records per transfer
    std::vector<size_t> batches;    // sizes the writer receives
  } cases[] = {
      {"one short of the threshold, then the end", {63}, {258'048}},
      {"exactly at the threshold", {64}, {262'144}},
      {"crossing it in the second transfer", {63, 1}, {262'144}},
      {"overshooting by a transfer's records", {63, 2, 1}, {266'240, 4096}},
      {"two full batches and a rest", {64, 64, 3}, {262'144, 262'144, 12'288}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReaderStep> steps{ReaderStep::data(lead_in())};
    for (size_t n : c.transfers) steps.push_back(ReaderStep::data(records_4k(n)));
    const Outcome out = run(steps);
    std::vector<size_t> sizes;
    for (const Bytes& b : out.batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batches);
  }
}

// Data still flows after the stop request; a transaction is left open at the end.
TEST_F(CaptureReaderTest, StopCancelsOnceDrainsAndFlushesTheParser) {
  const Bytes before = concat({lead_in(), records_4k(2)});
  const Bytes after = concat({records_4k(1), out_token()});
  const Outcome out = run({ReaderStep::data(before), ReaderStep::data({}), ReaderStep::timeout(), ReaderStep::stop(),
                           ReaderStep::data(after), ReaderStep::fail(TransferFailure::Stall)});
  EXPECT_EQ(out.exit_text, std::nullopt);
  // Resubmitted: the first transfer and the empty one; nothing after the stop.
  EXPECT_EQ(usb_->submits, 2u);
  EXPECT_EQ(usb_->submits_after_stop, 0u);
  EXPECT_EQ(usb_->cancels, 1u);
  EXPECT_EQ(usb_->left_at_release, 0u);

  ASSERT_EQ(out.ring.size(), 4u);
  const proto::CaptureRecord& last = out.ring.back();
  ASSERT_TRUE(last.is_transaction());
  EXPECT_TRUE(last.transaction().incomplete);
  const Bytes expected = concat({records_4k(2), after});
  EXPECT_TRUE(raw_of(out.ring) == expected);
  ASSERT_EQ(out.batches.size(), 1u);
  EXPECT_TRUE(out.batches[0] == expected);
  EXPECT_EQ(out.stats, reference_parse({before, after}, true).stats);
  EXPECT_EQ(out.stats.transactions, 1u);
}

TEST_F(CaptureReaderTest, QuietCaptureEndsCleanWithNothingDelivered) {
  const Outcome out = run({ReaderStep::timeout(), ReaderStep::timeout(), ReaderStep::stop()});
  EXPECT_EQ(out.exit_text, std::nullopt);
  EXPECT_TRUE(out.ring.empty());
  EXPECT_TRUE(out.batches.empty());
  EXPECT_EQ(out.stats, proto::ParserStats{});
  EXPECT_EQ(usb_->cancels, 1u);
  EXPECT_EQ(usb_->left_at_release, 0u);
}

TEST_F(CaptureReaderTest, TransferErrorEndsTheCaptureWithItsDebugName) {
  struct Case {
    platform::TransferError error;
    const char* text;
  } cases[] = {
      {{TransferFailure::Cancelled, 0}, "bulk read failed: Cancelled"},
      {{TransferFailure::Stall, 0}, "bulk read failed: Stall"},
      {{TransferFailure::Disconnected, 0}, "bulk read failed: Disconnected"},
      {{TransferFailure::Fault, 0}, "bulk read failed: Fault"},
      {{TransferFailure::InvalidArgument, 0}, "bulk read failed: InvalidArgument"},
      {{TransferFailure::Other, 5}, "bulk read failed: Unknown(5)"},
      {{TransferFailure::Other, 4294967295u}, "bulk read failed: Unknown(4294967295)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    usb_ = std::make_shared<FakeUsb>();
    const Bytes data = concat({lead_in(), records_4k(1), out_token()});
    const Outcome out = run({ReaderStep::data(data), ReaderStep::fail(c.error.failure, c.error.os_code),
                             ReaderStep::data(records_4k(1))});
    EXPECT_EQ(out.exit_text, std::optional<std::string>(c.text));
    // It ends at once: no cancel of its own, no resubmit of the failed read (but the one that
    // tells a transaction error from a pulled board), and the others go to the queue's release.
    const bool checked = c.error.failure == TransferFailure::Fault;
    EXPECT_EQ(usb_->cancels, 0u);
    EXPECT_EQ(usb_->submits, checked ? 2u : 1u);
    EXPECT_EQ(usb_->releases, 1u);
    EXPECT_EQ(usb_->left_at_release, checked ? 8u : 7u);
    EXPECT_EQ(usb_->release_timeout, std::chrono::milliseconds(5000));
    // What came before is delivered, the open transaction included.
    ASSERT_EQ(out.ring.size(), 2u);
    EXPECT_TRUE(concat(out.batches) == concat({records_4k(1), out_token()}));
    EXPECT_EQ(out.stats.records, 2u);
  }
}

// A resubmit the USB layer refuses ends the capture like a failed read.
TEST_F(CaptureReaderTest, RefusedResubmitEndsTheCapture) {
  struct Case {
    platform::HostError error;
    const char* text;
  } cases[] = {
      {platform::HostError(platform::HostErrorKind::Disconnected, "gone"), "bulk read failed: Disconnected"},
      {platform::HostError(platform::HostErrorKind::Other, "odd", 19), "bulk read failed: Unknown(19)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    usb_ = std::make_shared<FakeUsb>();
    const Outcome out = run({ReaderStep::data(concat({lead_in(), records_4k(1)}))}, {.submit_failure = c.error});
    EXPECT_EQ(out.exit_text, std::optional<std::string>(c.text));
    EXPECT_EQ(out.ring.size(), 1u);
    EXPECT_TRUE(concat(out.batches) == records_4k(1));
    EXPECT_EQ(usb_->left_at_release, 7u);
  }
}

// A transaction error is also how the host controller first reports a board pulled from the
// bus: the failed read is submitted again, and a resubmit refused as disconnected ends the
// capture with the disconnect. A resubmit taken (or refused otherwise) keeps the error.
TEST_F(CaptureReaderTest, TransactionErrorOfAPulledBoardEndsTheCaptureWithTheDisconnect) {
  struct Case {
    const char* name;
    std::optional<platform::HostError> refusal;
    const char* text;
  } cases[] = {
      {"refused: gone", platform::HostError(platform::HostErrorKind::Disconnected, "gone"),
       "bulk read failed: Disconnected"},
      {"refused otherwise", platform::HostError(platform::HostErrorKind::Other, "odd", 19), "bulk read failed: Fault"},
      {"taken", std::nullopt, "bulk read failed: Fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb_ = std::make_shared<FakeUsb>();
    const Outcome out = run({ReaderStep::fail(TransferFailure::Fault)}, {.submit_failure = c.refusal});
    EXPECT_EQ(out.exit_text, std::optional<std::string>(c.text));
    EXPECT_EQ(usb_->cancels, 0u);
    EXPECT_EQ(usb_->left_at_release, c.refusal ? 7u : 8u) << "a resubmit taken goes to the release";
  }
}

TEST_F(CaptureReaderTest, GoneCacheWriterEndsTheCaptureAtTheFirstFullBatch) {
  const Outcome out = run({ReaderStep::data(concat({lead_in(), records_4k(63)})), ReaderStep::data(records_4k(1)),
                           ReaderStep::data(records_4k(1))},
                          {.writer_gone = true});
  EXPECT_EQ(out.exit_text, std::optional<std::string>("cache writer stopped"));
  EXPECT_EQ(usb_->submits, 1u);  // the second transfer filled the batch and was not resubmitted
  EXPECT_EQ(out.ring.size(), 64u);
  EXPECT_EQ(out.stats.records, 64u);
  EXPECT_EQ(usb_->left_at_release, 7u);
}

// Nothing takes the batches (a writer stuck on its disk): once the channel's slots are full,
// each further batch waits its limit, is counted as dropped and the capture goes on to its
// stop, the ring keeping every record.
TEST_F(CaptureReaderTest, BatchesAWriterDoesNotTakeInTimeAreDroppedAndTheCaptureGoesOn) {
  constexpr size_t kTransfers = store::kCacheQueueSlots + 8;
  std::vector<ReaderStep> steps{ReaderStep::data(lead_in())};
  for (size_t i = 0; i < kTransfers; ++i) steps.push_back(ReaderStep::data(records_4k(64)));
  const Outcome out = run(steps, {.cache_send_limit = std::chrono::milliseconds(1)});
  EXPECT_EQ(out.exit_text, std::nullopt);
  EXPECT_EQ(out.batches.size(), store::kCacheQueueSlots);
  EXPECT_EQ(out.cache.dropped_batches, 8u);
  EXPECT_EQ(out.cache.dropped_bytes, 8u * kCacheBatchBytes);
  EXPECT_EQ(out.ring.size(), kTransfers * 64);
  EXPECT_EQ(usb_->cancels, 1u) << "the stop was reached";
}

// A stuck writer shows in the cache's error, as a failed write does, with how long it has
// taken no batch and what was dropped since; a writer that takes a batch again ends that
// stall, so the next one that waits out the limit starts its own count.
TEST_F(CaptureReaderTest, BatchesTheWriterDidNotTakeAreNamedInTheCachesError) {
  std::vector<ReaderStep> steps{ReaderStep::data(lead_in())};
  for (size_t i = 0; i < store::kCacheQueueSlots + 2; ++i) steps.push_back(ReaderStep::data(records_4k(64)));
  for (int i = 0; i < 3; ++i) steps.push_back(ReaderStep::timeout());  // 300 ms
  steps.push_back(ReaderStep::data(records_4k(64)));
  steps.push_back(note_cache_error());
  steps.push_back(writer_takes_one());
  steps.push_back(ReaderStep::data(records_4k(64)));  // into the free slot
  steps.push_back(ReaderStep::data(records_4k(64)));
  const Outcome out = run(steps, {.cache_send_limit = std::chrono::milliseconds(1)});
  EXPECT_EQ(out.exit_text, std::nullopt);
  EXPECT_EQ(cache_errors_, (std::vector<std::optional<std::string>>{
                               "cache write: the writer took no batch for 0.301 s; 3 batches (786432 bytes) dropped"}));
  EXPECT_EQ(out.cache.last_error, "cache write: the writer took no batch for 0.001 s; 1 batch (262144 bytes) dropped");
  EXPECT_EQ(out.cache.dropped_batches, 4u);
  EXPECT_EQ(out.batches.size(), store::kCacheQueueSlots);
}

// A writer stuck on its disk with its channel full, and a board streaming in real time: once a
// batch has waited out the production limit, the reader drops the next ones at once (counted)
// and keeps reading the board, whose buffer took the stream during that one wait. The capture
// is stopped once the board has streamed 2 s past the first drop; the records the board made
// up to its stop (from the generator's oracle) are the stream's, and the ring holds at least
// 90 % of them. The board's cancelled reads bring back what it still buffers, so a reader that
// kept up is not counted short for the last transfers in flight.
TEST(CaptureReaderStuckWriter, RingKeepsTheStreamsRecordsWhileTheWriterIsStuck) {
  using namespace std::chrono_literals;
  constexpr double kBytesPerSecond = 2e6;
  traffic::TrafficGenerator generator(traffic::TrafficOptions{.seed = 7});
  std::vector<traffic::IntendedRecord> oracle;
  generator.set_oracle(&oracle);
  Bytes bytes;
  generator.generate(bytes, 12'000'000);  // 6 s of stream, past the stop

  auto [sender, receiver] = store::make_cache_channel();
  for (size_t i = 0; i < store::kCacheQueueSlots; ++i) {
    store::CacheMessage taken{store::CacheBatch(Bytes(16, 0))};
    ASSERT_EQ(sender.send_for(taken, 0ms), platform::SendStatus::Sent);
  }
  auto cache = std::make_shared<store::Cache>(std::make_shared<const platform::HeldFolder>(), config::CacheConfig{}, store::CacheState{},
                                              store::system_segment_file_ops());
  auto ring = std::make_shared<store::LiveRing>(kRingBytes);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stream = std::make_shared<test::PacedStream>(std::move(bytes), kBytesPerSecond);
  auto queue = std::make_unique<test::PacedBulkQueue>(stream);
  for (size_t slot = 0; slot < kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
  platform::Reply<std::optional<std::string>> done;
  platform::NamedThread reader = spawn_capture_reader(
      CaptureReaderInputs{std::move(queue), stop, ring, std::move(sender), std::make_shared<SharedParserStats>(),
                          std::move(done.promise), true, cache});

  const bool dropped = test::poll_until([&] { return cache->cache_status().dropped_batches > 0; }, 60s);
  const uint64_t at_drop = stream->made();
  const bool streamed = test::poll_until(
      [&] { return stream->made() >= at_drop + static_cast<uint64_t>(2 * kBytesPerSecond); }, 60s);
  stop->store(true);
  ASSERT_EQ(done.future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.future.get(), std::nullopt);
  reader.join();
  ASSERT_TRUE(dropped) << "no batch was dropped";
  ASSERT_TRUE(streamed) << "the board ran out of stream";

  const uint64_t made = stream->made();
  const auto sent = static_cast<uint64_t>(
      std::count_if(oracle.begin(), oracle.end(), [&](const auto& r) { return r.offset + r.size <= made; }));
  const store::RingStatus kept = ring->ring_status();
  EXPECT_EQ(kept.evicted, 0u);
  EXPECT_GE(static_cast<double>(kept.count), 0.9 * static_cast<double>(sent))
      << kept.count << " of " << sent << " records in the ring";
}

// A board at light traffic completes its transfers short, one record each: whatever each
// transfer's batch sets aside, the memory the capture holds stays within the ring's budget
// and a quarter, but for the chunks being carved and freed.
TEST_F(CaptureReaderTest, TinyTransfersHoldMemoryBoundedByTheRingBudget) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr size_t kTransfers = 2000;
  std::vector<ReaderStep> steps{ReaderStep::data(lead_in())};
  for (size_t i = 0; i < kTransfers; ++i) {
    Bytes sync;
    traffic::append_sync(sync, 2000 + i, 0, 0);
    ASSERT_EQ(sync.size(), 16u);
    steps.push_back(ReaderStep::data(std::move(sync)));
  }
  auto memory = proto::BatchMemory::create();
  const Outcome out = run(steps, {.ring_bytes = kMiB, .memory = memory});
  EXPECT_EQ(out.stats.records, kTransfers);
  EXPECT_FALSE(out.ring.empty());
  EXPECT_LE(memory->peak_held_bytes(), kMiB + kMiB / 4 + 2 * proto::BatchMemory::kChunkBytes);
}

// A transfer that ignores the cancel: the reader waits at most the drain limit after the
// cancel, then leaves the transfer with the USB layer, whose buffer the board may still fill.
TEST_F(CaptureReaderTest, DrainWaitIsBoundedAfterTheCancel) {
  struct Case {
    const char* name;
    std::optional<size_t> returns_after;  // empty waits of 100 ms
    std::optional<std::string> text;
    size_t left;
  } cases[] = {
      {"never returns", std::nullopt, "cancelled bulk transfers did not return within 5 s", 1},
      {"returns just inside the limit", 49, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb_ = std::make_shared<FakeUsb>();
    clock_ = std::make_shared<FakeClock>();
    const Bytes data = concat({lead_in(), records_4k(1)});
    const Outcome out =
        run({ReaderStep::data(data), ReaderStep::stop()}, {.hung_slot = 3, .hung_returns_after = c.returns_after});
    EXPECT_EQ(out.exit_text, c.text);
    EXPECT_EQ(usb_->cancels, 1u);
    EXPECT_EQ(usb_->releases, 1u);
    EXPECT_EQ(usb_->left_at_release, c.left);
    EXPECT_FALSE(usb_->destroyed_before_release);
    EXPECT_LE(clock_->elapsed() - usb_->cancelled_at, std::chrono::milliseconds(5000));
    if (c.left > 0) {
      EXPECT_GE(clock_->elapsed() - usb_->cancelled_at, std::chrono::milliseconds(5000));
    }
    // Delivered and reported as usual.
    EXPECT_EQ(out.ring.size(), 1u);
    EXPECT_TRUE(concat(out.batches) == records_4k(1));
    EXPECT_EQ(usb_->abandoned.size(), c.left);
    // The reader and its queue are gone; the board writes into the buffer it still holds.
    usb_->complete_late();
  }
}

TEST(CaptureReaderTexts, DrainTextNamesTheLimitInSeconds) {
  EXPECT_EQ(drain_timeout_text(std::chrono::milliseconds(5000)), "cancelled bulk transfers did not return within 5 s");
  EXPECT_EQ(drain_timeout_text(std::chrono::milliseconds(250)),
            "cancelled bulk transfers did not return within 0.25 s");
}

TEST_F(CaptureReaderTest, SpawnedReaderRunsOnItsNamedThreadAndReports) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_unique<ScriptedBulkQueue>(
      std::deque<ReaderStep>{ReaderStep::data(concat({lead_in(), records_4k(2)}))}, stop, clock_, usb_);
  for (size_t slot = 0; slot < kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
  auto ring = std::make_shared<store::LiveRing>(kRingBytes);
  auto stats = std::make_shared<SharedParserStats>();
  auto [sender, receiver] = store::make_cache_channel();
  platform::Reply<std::optional<std::string>> done;
  CaptureReaderOptions options;
  options.clock = clock_;
  platform::NamedThread reader = spawn_capture_reader(
      CaptureReaderInputs{std::move(queue), stop, ring, std::move(sender), stats, std::move(done.promise), true, nullptr},
      options);
  // The writer side ends once the reader's sender is gone.
  std::vector<Bytes> batches;
  while (std::optional<store::CacheMessage> message = receiver.receive()) {
    batches.push_back(std::move(std::get<store::CacheBatch>(*message).bytes()));
  }
  EXPECT_EQ(done.future.get(), std::nullopt);
  reader.join();
  EXPECT_EQ(usb_->thread_name, "zub-capture-reader");
  EXPECT_EQ(ring->ring_status().count, 2u);
  EXPECT_TRUE(concat(batches) == records_4k(2));
  EXPECT_EQ(stats->snapshot().records, 2u);
}

}  // namespace
}  // namespace zub::capture
