// The capture reader and the cache writer together on a disk that stalls: a batch the reader
// gives up while the batches sent before it still wait in the queue leaves its gap where its
// bytes are missing from the stream, and an export decodes the stream in one piece up to the
// hole and afresh after it, also after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_reader.hpp"
#include "capture/reader_test_support.hpp"
#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::capture {
namespace {
namespace reader_cache_gap {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReaderStep;
using traffic::Bytes;

constexpr uint64_t kMiB = 1024 * 1024;
// Transfers of about half a batch: two make a batch.
constexpr size_t kTransferBytes = 130 * 1024;

config::CacheConfig gap_cache_config() {
  config::CacheConfig config;
  config.quota_bytes = 1024 * kMiB;
  config.segment_bytes = 4 * kMiB;
  return config;
}

// Waits until the writer has handled every message sent before this one.
void flush_writer(store::CacheSender& sender) {
  store::CacheFlush flush;
  std::future<void> done = flush.reply.get_future();
  store::CacheMessage message(std::move(flush));
  ASSERT_EQ(sender.send_for(message, 60s), platform::SendStatus::Sent);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
}

// The cache's segments end to end, split where a gap lies before one.
struct SegmentBytes {
  Bytes before_gap;
  Bytes after_gap;
  int gaps = 0;
};

SegmentBytes segment_bytes_of(const store::Cache& cache) {
  SegmentBytes out;
  for (const store::SegmentToRead& segment : cache.segments_to_read()) {
    if (segment.after_gap) ++out.gaps;
    const Bytes bytes = store::test::read_bytes(segment.path);
    Bytes& into = out.gaps == 0 ? out.before_gap : out.after_gap;
    into.insert(into.end(), bytes.begin(), bytes.end());
  }
  return out;
}

nlohmann::json export_to(const store::Cache& cache, const fs::path& dest) {
  store::ExportRequest request;
  request.format = "jsonl";
  request.include_events = true;
  request.dest = dest.string();
  return store::export_cache(cache, config::CaptureConfig{}, request, store::ExportFormat::JsonLines);
}

bool starts_with(const Bytes& all, const Bytes& part) {
  return part.size() <= all.size() && std::equal(part.begin(), part.end(), all.begin());
}

bool ends_with(const Bytes& all, const Bytes& part) {
  return part.size() <= all.size() && std::equal(part.begin(), part.end(), all.end() - static_cast<ptrdiff_t>(part.size()));
}

TEST(ReaderCacheGap, ABatchGivenUpWhileEarlierOnesWaitLeavesTheGapWhereItsBytesAreMissing) {
  struct Row {
    const char* name;
    bool goes_on;  // the capture streams on after the disk answers again
  };
  for (const Row& row : {Row{"the capture goes on", true}, Row{"the capture ends first", false}}) {
    SCOPED_TRACE(row.name);
    zub::test::TempDir temp;
    const fs::path folder = temp.path() / "cache";
    auto ops = std::make_shared<store::test::FaultyFileOps>();
    std::shared_ptr<store::Cache> cache = store::open_cache(folder, gap_cache_config(), ops);
    auto [sender, receiver] = store::make_cache_channel();
    std::optional<store::CacheSender> flusher(sender);
    store::CacheWriterThread writer = store::start_cache_writer(std::move(receiver), cache);

    // A light bus: a batch carries far more board time than a 24-bit time stamp reaches.
    traffic::TrafficOptions traffic;
    traffic.seed = 5;
    traffic.start_ticks = uint64_t{1} << 36;
    traffic.bytes_per_second = 1'000'000;
    traffic::TrafficGenerator generator(traffic);
    const auto transfers = [&](std::vector<ReaderStep>& steps, size_t count) {
      for (size_t i = 0; i < count; ++i) {
        Bytes bytes;
        generator.generate(bytes, kTransferBytes);
        ASSERT_LE(bytes.size(), kCaptureTransferBytes);
        steps.push_back(ReaderStep::data(std::move(bytes)));
      }
    };
    // The disk stalls under the first batch; the queue fills behind it, and the batches after
    // those find no slot.
    std::vector<ReaderStep> steps{ReaderStep::call([&] { ops->hold_writes(); })};
    transfers(steps, 2 * (store::kCacheQueueSlots + 4));
    if (row.goes_on) {
      steps.push_back(ReaderStep::call([&] {
        ops->release_writes();
        flush_writer(*flusher);
      }));
      transfers(steps, 20);
    }

    auto clock = std::make_shared<test::FakeClock>();
    auto usb = std::make_shared<test::FakeUsb>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto queue = std::make_unique<test::ScriptedBulkQueue>(std::deque<ReaderStep>(steps.begin(), steps.end()), stop,
                                                           clock, usb);
    for (size_t slot = 0; slot < kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
    auto ring = std::make_shared<store::LiveRing>(256 * kMiB);
    std::promise<std::optional<std::string>> done;
    CaptureReaderOptions options;
    options.clock = clock;
    options.cache_send_limit = 1ms;
    run_capture_reader(CaptureReaderInputs{std::move(queue), stop, ring, std::move(sender),
                                           std::make_shared<SharedParserStats>(), std::move(done), true, cache},
                       options);
    ops->release_writes();
    flush_writer(*flusher);
    flusher.reset();
    writer.thread.join();

    // The stream as the reader emitted it: the ring's records end to end.
    Bytes stream;
    ring->with_entries([&](const auto& entries, const store::RingStatus&) {
      for (const store::RingEntry& e : entries) stream.insert(stream.end(), e.record->raw().begin(), e.record->raw().end());
    });
    const uint64_t dropped = cache->cache_status().dropped_bytes;
    ASSERT_GT(dropped, 0u) << "no batch was given up";
    const SegmentBytes kept = segment_bytes_of(*cache);
    EXPECT_EQ(kept.gaps, row.goes_on ? 1 : 0);
    EXPECT_EQ(cache->gap_after_newest(), !row.goes_on);
    // What is kept is the stream with one hole, the bytes given up, and the gap lies there.
    EXPECT_EQ(kept.before_gap.size() + dropped + kept.after_gap.size(), stream.size());
    EXPECT_TRUE(starts_with(stream, kept.before_gap)) << "the segments before the gap are not the stream's start";
    EXPECT_TRUE(ends_with(stream, kept.after_gap)) << "the segments after the gap are not the stream's end";

    const Bytes up_to_hole(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(kept.before_gap.size()));
    const Bytes after_hole(stream.end() - static_cast<ptrdiff_t>(kept.after_gap.size()), stream.end());
    uint64_t seq = 0;
    std::vector<std::string> expected = store::test::export_lines_of(up_to_hole, seq);
    const std::vector<std::string> later = store::test::export_lines_of(after_hole, seq);
    expected.insert(expected.end(), later.begin(), later.end());
    for (const char* when : {"running", "after a restart"}) {
      SCOPED_TRACE(when);
      const nlohmann::json reply = export_to(*cache, temp.path() / "out.jsonl");
      EXPECT_EQ(reply["gaps"], 1);
      EXPECT_TRUE(store::test::same_lines(store::test::text_lines_of(temp.path() / "out.jsonl"), expected));
      cache.reset();
      cache = store::open_cache(folder, gap_cache_config());
    }
  }
}

}  // namespace reader_cache_gap
}  // namespace
}  // namespace zub::capture
