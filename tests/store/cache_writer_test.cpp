// The cache writer: sealing, the two drop policies at the quota, create and write failures,
// and the writer thread's flush and shutdown.
#include "store/cache_writer.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/cache_maintenance.hpp"
#include "store/cache_test_support.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using test::kKiB;
using test::kMiB;

class CacheWriterTest : public ::testing::Test {
 protected:
  void open(uint64_t quota, uint64_t segment, config::DropPolicy policy = config::DropPolicy::Oldest) {
    config::CacheConfig config;
    config.quota_bytes = quota;
    config.segment_bytes = segment;
    config.drop_policy = policy;
    cache_ = open_cache(temp_.path(), config, ops_);
  }

  void change_config(void (*edit)(config::CacheConfig&)) {
    config::CacheConfig config = cache_->current_config();
    edit(config);
    cache_->set_config(config);
  }

  // Sends `size` bytes as one batch and remembers them for content checks.
  void write(uint64_t size) {
    std::vector<uint8_t> bytes = test::pattern_bytes(size, static_cast<uint8_t>(sent_.size()));
    handle_batch(*cache_, bytes);
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
  }

  fs::path seg(uint64_t seq) const { return temp_.path() / segment_file_name(SegmentNo{seq}); }

  // {seq, size} of the sealed segments, then of the active one (seq negated to tell it apart),
  // each file as long as its tracked size unless `files_may_be_longer`.
  std::vector<std::pair<int64_t, uint64_t>> layout(bool files_may_be_longer = false) {
    auto locked = cache_->lock_state();
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (const Segment& segment : locked.state.segments) {
      out.emplace_back(static_cast<int64_t>(segment.seq.value), segment.size);
      if (!files_may_be_longer) {
        EXPECT_EQ(fs::file_size(segment.path), segment.size) << segment.path;
      }
    }
    if (locked.state.active) {
      out.emplace_back(-static_cast<int64_t>(locked.state.active->seq.value), locked.state.active->size.value);
      EXPECT_EQ(fs::file_size(locked.state.active->path), locked.state.active->size.value);
    }
    return out;
  }

  std::vector<uint8_t> stored_bytes() {
    std::vector<uint8_t> all;
    for (const fs::path& path : cache_->segment_paths()) {
      const std::vector<uint8_t> bytes = test::read_bytes(path);
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
  }

  zub::test::TempDir temp_;
  std::shared_ptr<test::FaultyFileOps> ops_ = std::make_shared<test::FaultyFileOps>();
  std::shared_ptr<Cache> cache_;
  std::vector<uint8_t> sent_;
};

using Layout = std::vector<std::pair<int64_t, uint64_t>>;

TEST_F(CacheWriterTest, SixteenBatchesFillASegmentAndTheSeventeenthSealsIt) {
  open(1024 * kMiB, 4 * kMiB);
  for (int i = 0; i < 16; ++i) write(256 * kKiB);
  EXPECT_EQ(layout(), (Layout{{-1, 4 * kMiB}}));
  write(256 * kKiB);
  EXPECT_EQ(layout(), (Layout{{1, 4 * kMiB}, {-2, 256 * kKiB}}));
  EXPECT_EQ(stored_bytes(), sent_);
  EXPECT_EQ(cache_->cache_status().bytes, 4 * kMiB + 256 * kKiB);
  EXPECT_EQ(test::mode_of(seg(1)), 0600u);
}

TEST_F(CacheWriterTest, ABatchThatDoesNotFitStartsANewSegment) {
  open(1024 * kMiB, 4 * kMiB);
  const uint64_t almost = 4 * kMiB - 100 * kKiB;
  write(almost);
  write(256 * kKiB);
  EXPECT_EQ(layout(), (Layout{{1, almost}, {-2, 256 * kKiB}}));
  EXPECT_EQ(stored_bytes(), sent_);
}

TEST_F(CacheWriterTest, ABatchLargerThanASegmentIsCutIntoFullSegments) {
  open(1024 * kMiB, 4 * kMiB);
  write(10 * kMiB);
  EXPECT_EQ(layout(), (Layout{{1, 4 * kMiB}, {2, 4 * kMiB}, {-3, 2 * kMiB}}));
  // A non-empty active segment is sealed first, whatever room it has left.
  write(1 * kMiB);
  write(5 * kMiB);
  EXPECT_EQ(layout(), (Layout{{1, 4 * kMiB}, {2, 4 * kMiB}, {3, 3 * kMiB}, {4, 4 * kMiB}, {-5, 1 * kMiB}}));
  EXPECT_EQ(stored_bytes(), sent_);
  EXPECT_EQ(cache_->cache_status().bytes, 16 * kMiB);
}

// Where a batch is cut into pieces changes neither the segments nor their bytes.
TEST_F(CacheWriterTest, PiecesOfABatchAreWrittenAsOneBatch) {
  struct Case {
    const char* name;
    std::vector<uint64_t> cuts;  // piece ends inside each batch
  };
  const Case cases[] = {
      {"one piece", {}},
      {"cut where a segment fills", {4 * kMiB}},
      {"many cuts", {1, 100 * kKiB, 3 * kMiB, 3 * kMiB + 7, 5 * kMiB}},
  };
  // 3 MiB first, so a 6 MiB batch starts a new segment and fills the next one.
  const uint64_t sizes[] = {3 * kMiB, 6 * kMiB, 512 * kKiB};
  std::optional<Layout> expected;
  std::optional<std::vector<uint8_t>> expected_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zub::test::TempDir temp;
    config::CacheConfig config;
    config.segment_bytes = 4 * kMiB;
    cache_ = open_cache(temp.path(), config, ops_);
    sent_.clear();
    for (uint64_t size : sizes) {
      const std::vector<uint8_t> bytes = test::pattern_bytes(size, static_cast<uint8_t>(sent_.size()));
      std::vector<std::span<const uint8_t>> pieces;
      uint64_t at = 0;
      for (uint64_t cut : c.cuts) {
        if (cut >= size) break;
        pieces.emplace_back(bytes.data() + at, cut - at);
        at = cut;
      }
      pieces.emplace_back(bytes.data() + at, size - at);
      handle_batch(*cache_, pieces);
      sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(stored_bytes(), sent_);
    if (!expected) {
      expected = layout();
      EXPECT_EQ(*expected, (Layout{{1, 3 * kMiB}, {2, 4 * kMiB}, {-3, 2 * kMiB + 512 * kKiB}}));
    } else {
      EXPECT_EQ(layout(), *expected);
    }
    cache_.reset();
  }
}

// A failing piece keeps the pieces before it (they end on record boundaries) and drops the rest.
TEST_F(CacheWriterTest, WriteFailureInALaterPieceDropsOnlyTheRest) {
  open(1024 * kMiB, 4 * kMiB);
  const std::vector<uint8_t> first = test::pattern_bytes(128 * kKiB, 1);
  const std::vector<uint8_t> second(256 * kKiB, 9);
  ops_->write_budget = 200 * kKiB;
  const std::span<const uint8_t> pieces[] = {first, second};
  handle_batch(*cache_, pieces);
  EXPECT_EQ(layout(), (Layout{{1, 128 * kKiB}}));
  EXPECT_EQ(test::read_bytes(seg(1)), first);
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.bytes, 128 * kKiB);
  EXPECT_EQ(status.dropped_bytes, 256 * kKiB);
  EXPECT_EQ(status.dropped_batches, 1u);
}

TEST_F(CacheWriterTest, ALoweredSegmentSizeSealsAtTheNextBatch) {
  open(1024 * kMiB, 8 * kMiB);
  write(6 * kMiB);
  change_config([](config::CacheConfig& c) { c.segment_bytes = 4 * kMiB; });
  write(256 * kKiB);
  EXPECT_EQ(layout(), (Layout{{1, 6 * kMiB}, {-2, 256 * kKiB}}));
}

TEST_F(CacheWriterTest, OldestDeletesTheOldestSegmentToMakeRoom) {
  test::write_bytes(temp_.path() / "seg-00000001.zub", 4 * kMiB);
  test::write_bytes(temp_.path() / "seg-00000002.zub", 4 * kMiB);
  open(8 * kMiB, 4 * kMiB);
  write(256 * kKiB);
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_EQ(layout(), (Layout{{2, 4 * kMiB}, {-3, 256 * kKiB}}));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.dropped_bytes, 4 * kMiB);
  EXPECT_EQ(status.dropped_batches, 1u);
  EXPECT_EQ(status.bytes, 4 * kMiB + 256 * kKiB);
}

TEST_F(CacheWriterTest, OldestDeletesTheActiveSegmentWhenNothingElseIsLeft) {
  open(4 * kMiB, 4 * kMiB);
  write(3 * kMiB);
  write(2 * kMiB);
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_EQ(layout(), (Layout{{-2, 2 * kMiB}}));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.dropped_bytes, 3 * kMiB);
  EXPECT_EQ(status.dropped_batches, 1u);
  EXPECT_FALSE(cache_->lock_state().state.rejecting);
}

TEST_F(CacheWriterTest, NewestRefusesOnceFullAndStaysLatched) {
  open(4 * kMiB, 4 * kMiB, config::DropPolicy::Newest);
  write(4 * kMiB);
  handle_batch(*cache_, std::vector<uint8_t>(256 * kKiB, 1));
  EXPECT_TRUE(cache_->lock_state().state.rejecting);
  // More room does not lift the latch; only clearing or reconfiguring the cache does.
  change_config([](config::CacheConfig& c) { c.quota_bytes = 64 * kMiB; });
  handle_batch(*cache_, std::vector<uint8_t>(1 * kKiB, 1));
  EXPECT_EQ(layout(), (Layout{{-1, 4 * kMiB}}));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.dropped_bytes, 256 * kKiB + 1 * kKiB);
  EXPECT_EQ(status.dropped_batches, 2u);
  EXPECT_FALSE(status.last_error);
  cache_->lock_state().state.rejecting = false;
  write(1 * kKiB);
  EXPECT_EQ(cache_->cache_status().bytes, 4 * kMiB + 1 * kKiB);
}

TEST_F(CacheWriterTest, ABatchLargerThanTheQuotaIsDroppedUnderBothPolicies) {
  for (config::DropPolicy policy : {config::DropPolicy::Oldest, config::DropPolicy::Newest}) {
    SCOPED_TRACE(policy == config::DropPolicy::Oldest ? "oldest" : "newest");
    zub::test::TempDir temp;
    config::CacheConfig config;
    config.quota_bytes = 4 * kMiB;
    config.segment_bytes = 4 * kMiB;
    config.drop_policy = policy;
    auto cache = open_cache(temp.path(), config);
    handle_batch(*cache, std::vector<uint8_t>(1 * kMiB, 1));
    config.quota_bytes = 1 * kMiB;
    cache->set_config(config);
    handle_batch(*cache, std::vector<uint8_t>(2 * kMiB, 1));
    const CacheStatus status = cache->cache_status();
    EXPECT_EQ(status.dropped_bytes, 2 * kMiB);
    EXPECT_EQ(status.dropped_batches, 1u);
    EXPECT_EQ(status.bytes, 1 * kMiB) << "nothing is evicted for a batch that can never fit";
    EXPECT_EQ(cache->lock_state().state.rejecting, policy == config::DropPolicy::Newest);
  }
}

TEST_F(CacheWriterTest, DisabledCacheDiscardsSilentlyAndEmptyBatchesAreIgnored) {
  open(1024 * kMiB, 4 * kMiB);
  change_config([](config::CacheConfig& c) { c.enabled = false; });
  handle_batch(*cache_, std::vector<uint8_t>(1 * kMiB, 1));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.bytes, 0u);
  EXPECT_EQ(status.dropped_bytes, 0u);
  EXPECT_EQ(status.dropped_batches, 0u);
  EXPECT_EQ(ops_->creates, 0);
}

TEST_F(CacheWriterTest, ExistingFileUnderTheNextNameIsSkipped) {
  open(1024 * kMiB, 4 * kMiB);
  test::write_bytes(seg(1), 3);
  write(1 * kKiB);
  EXPECT_EQ(layout(), (Layout{{-2, 1 * kKiB}}));
  EXPECT_EQ(fs::file_size(seg(1)), 3u) << "the file made by hand is left alone";
}

TEST_F(CacheWriterTest, TheLargestNumberDoesNotWrapAndFailsAsACreateError) {
  test::write_bytes(temp_.path() / "seg-18446744073709551615.zub", 10);
  open(1024 * kMiB, 4 * kMiB);
  EXPECT_EQ(cache_->lock_state().state.next_seq, SegmentNo{UINT64_MAX});
  handle_batch(*cache_, std::vector<uint8_t>(1 * kKiB, 1));
  handle_batch(*cache_, std::vector<uint8_t>(2 * kKiB, 1));
  auto locked = cache_->lock_state();
  EXPECT_EQ(ops_->creates, 2);
  EXPECT_FALSE(locked.state.active);
  EXPECT_EQ(locked.state.next_seq, SegmentNo{UINT64_MAX});
  EXPECT_EQ(locked.state.dropped_bytes, 3 * kKiB);
  EXPECT_EQ(locked.state.dropped_batches, 2u);
  EXPECT_EQ(locked.state.last_error, "config error: create cache segment " +
                                         (temp_.path() / "seg-18446744073709551615.zub").string() +
                                         ": File exists");
  EXPECT_FALSE(fs::exists(temp_.path() / "seg-00000000.zub"));
}

TEST_F(CacheWriterTest, CreateFailureDropsTheRestAndUsesUpTheNumber) {
  open(1024 * kMiB, 4 * kMiB);
  ops_->create_error = std::make_error_code(std::errc::no_space_on_device);
  ops_->create_failures_left = 1;
  write(1 * kKiB);
  {
    auto locked = cache_->lock_state();
    EXPECT_EQ(locked.state.last_error,
              "config error: create cache segment " + seg(1).string() + ": No space left on device");
    EXPECT_EQ(locked.state.dropped_bytes, 1 * kKiB);
    EXPECT_EQ(locked.state.dropped_batches, 1u);
  }
  write(2 * kKiB);
  EXPECT_EQ(layout(), (Layout{{-2, 2 * kKiB}}));
  EXPECT_TRUE(cache_->cache_status().last_error) << "a later success keeps the last error";

  // A failure in the middle of a large batch keeps what was written before it.
  ops_->fail_create_after = ops_->creates + 1;
  write(10 * kMiB);
  EXPECT_EQ(layout(), (Layout{{2, 2 * kKiB}, {3, 4 * kMiB}}));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.dropped_bytes, 1 * kKiB + 6 * kMiB);
  EXPECT_EQ(status.dropped_batches, 2u);
  EXPECT_EQ(status.bytes, 2 * kKiB + 4 * kMiB);
}

TEST_F(CacheWriterTest, WriteFailureKeepsTheSegmentsEarlierData) {
  open(1024 * kMiB, 4 * kMiB);
  write(1 * kMiB);
  const std::vector<uint8_t> good = sent_;
  ops_->write_budget = 100 * kKiB;
  handle_batch(*cache_, std::vector<uint8_t>(256 * kKiB, 9));

  EXPECT_EQ(layout(), (Layout{{1, 1 * kMiB}}));
  EXPECT_EQ(test::read_bytes(seg(1)), good) << "cut back to the last good length";
  CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.last_error, "cache write " + seg(1).string() + ": No space left on device");
  EXPECT_EQ(status.bytes, 1 * kMiB);
  EXPECT_EQ(status.dropped_bytes, 256 * kKiB);
  EXPECT_EQ(status.dropped_batches, 1u);

  ops_->write_budget.reset();
  write(1 * kKiB);
  EXPECT_EQ(layout(), (Layout{{1, 1 * kMiB}, {-3, 1 * kKiB}})) << "the dropped bytes leave a gap";
}

// A file system turned read-only refuses the cut-back too: the segment stays, sealed at its last
// good size, and is read no further than that (the bytes of the failed write past it stay in the
// file, where nothing can remove them).
TEST_F(CacheWriterTest, WriteFailureWhoseCutBackFailsKeepsTheSegmentAtItsLastGoodSize) {
  open(1024 * kMiB, 4 * kMiB);
  write(1 * kMiB);
  ops_->write_budget = 100 * kKiB;
  ops_->fail_truncate = true;
  handle_batch(*cache_, std::vector<uint8_t>(256 * kKiB, 9));
  EXPECT_EQ(layout(true), (Layout{{1, 1 * kMiB}}));
  EXPECT_EQ(fs::file_size(seg(1)), 1 * kMiB + 100 * kKiB);
  EXPECT_EQ(cache_->segment_paths(), std::vector<fs::path>{seg(1)});
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.bytes, 1 * kMiB);
  EXPECT_EQ(status.segments, 1u);
  EXPECT_EQ(status.dropped_bytes, 256 * kKiB);
  EXPECT_EQ(status.dropped_batches, 1u);
  EXPECT_EQ(status.last_error, "cache write " + seg(1).string() + ": No space left on device");
}

// Bytes given up and then followed by more leave a gap in the stream. It never falls inside a
// file: the segment before it is sealed, and the next one leaves a number unused, so that a
// restart, which sees only the files, finds the gap too. Nothing given up before the first
// segment, or evicted by the quota, is a gap.
TEST_F(CacheWriterTest, BytesGivenUpLeaveAMissingNumberBeforeTheNextWrite) {
  struct Case {
    const char* name;
    config::DropPolicy policy;
    std::function<void()> give_up;  // after 1 MiB in segment 1
    Layout expected;                                // after 1 KiB more
    bool sent_after_gap = false;                    // that batch carries its sender's gap mark
  };
  const Layout gap = {{1, 1 * kMiB}, {-3, 1 * kKiB}};
  const Case cases[] = {
      {"nothing given up", config::DropPolicy::Oldest, [] {}, {{-1, 1 * kMiB + 1 * kKiB}}},
      {"a write that failed", config::DropPolicy::Oldest,
       [this] {
         ops_->write_budget = 0;
         handle_batch(*cache_, std::vector<uint8_t>(1 * kKiB, 9));
         ops_->write_budget.reset();
       },
       gap},
      {"a batch larger than the quota", config::DropPolicy::Oldest,
       [this] { handle_batch(*cache_, std::vector<uint8_t>(9 * kMiB, 9)); }, gap},
      {"a batch refused by \"newest\" until the settings changed", config::DropPolicy::Newest,
       [this] {
         handle_batch(*cache_, std::vector<uint8_t>(8 * kMiB, 9));
         cache_config(*cache_, cache_->current_config(), CacheConfigHooks{});
       },
       gap},
      {"a batch the writer did not take in time", config::DropPolicy::Oldest,
       [this] { cache_->count_unsent_batch(256 * kKiB, "cache write: stalled"); }, gap, true},
      {"a batch while the cache was off", config::DropPolicy::Oldest,
       [this] {
         change_config([](config::CacheConfig& c) { c.enabled = false; });
         handle_batch(*cache_, std::vector<uint8_t>(1 * kKiB, 9));
         change_config([](config::CacheConfig& c) { c.enabled = true; });
       },
       gap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zub::test::TempDir temp;
    config::CacheConfig config;
    config.quota_bytes = 8 * kMiB;
    config.segment_bytes = 4 * kMiB;
    config.drop_policy = c.policy;
    cache_ = open_cache(temp.path(), config, ops_);
    handle_batch(*cache_, test::pattern_bytes(1 * kMiB, 1));
    c.give_up();
    handle_batch(*cache_, test::pattern_bytes(1 * kKiB, 2), c.sent_after_gap);
    EXPECT_EQ(layout(), c.expected);
    cache_.reset();
  }

  // Given up before anything was written: the cache starts at the first number.
  zub::test::TempDir temp;
  cache_ = open_cache(temp.path(), config::CacheConfig{}, ops_);
  cache_->count_unsent_batch(256 * kKiB, "cache write: stalled");
  handle_batch(*cache_, test::pattern_bytes(1 * kKiB, 2), true);
  EXPECT_EQ(layout(), (Layout{{-1, 1 * kKiB}}));
}

// A batch the reader gave up counts at once, but leaves its gap where its sender puts the mark:
// the batches sent before it, still waiting in the queue, are written on without one.
TEST_F(CacheWriterTest, ABatchGivenUpCountsAtOnceAndLeavesItsGapWhereItsSenderMarksIt) {
  open(1024 * kMiB, 4 * kMiB);
  write(1 * kMiB);
  cache_->count_unsent_batch(256 * kKiB, "cache write: stalled");
  EXPECT_EQ(cache_->cache_status().dropped_bytes, 256 * kKiB);
  EXPECT_EQ(cache_->cache_status().last_error, "cache write: stalled");
  write(1 * kKiB);  // sent before the one given up
  handle_batch(*cache_, test::pattern_bytes(1 * kKiB, 3), true);
  EXPECT_EQ(layout(), (Layout{{1, 1 * kMiB + 1 * kKiB}, {-3, 1 * kKiB}}));
}

TEST_F(CacheWriterTest, WriteFailureOnAFreshSegmentLeavesNoEmptySegment) {
  open(1024 * kMiB, 4 * kMiB);
  ops_->accept_nothing = true;
  handle_batch(*cache_, std::vector<uint8_t>(1 * kKiB, 9));
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_EQ(layout(), Layout{});
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.last_error, "cache write " + seg(1).string() + ": failed to write whole buffer");
  EXPECT_EQ(status.dropped_bytes, 1 * kKiB);
  EXPECT_EQ(status.dropped_batches, 1u);
}

TEST_F(CacheWriterTest, InterruptedWritesAreRepeated) {
  open(1024 * kMiB, 4 * kMiB);
  ops_->interrupts_left = 3;
  write(64 * kKiB);
  EXPECT_EQ(stored_bytes(), sent_);
  EXPECT_FALSE(cache_->cache_status().last_error);
}

// A slow disk holds up only the writer: the status and the segment list answer while a write
// is in progress, with the state as it was before the batch.
TEST_F(CacheWriterTest, StatusAndSegmentListDoNotWaitForAWriteInProgress) {
  using namespace std::chrono_literals;
  open(1024 * kMiB, 4 * kMiB);
  write(64 * kKiB);
  const std::vector<uint8_t> batch = test::pattern_bytes(256 * kKiB, 3);
  ops_->hold_writes();
  std::thread writer([&] { handle_batch(*cache_, batch); });
  ASSERT_TRUE(ops_->wait_for_held_write(10s));
  // Should the status wait for the write after all, this lets the write go after a while, so
  // the test fails instead of hanging.
  std::promise<void> answered;
  std::atomic<bool> released_unanswered{false};
  std::thread watchdog([&, answered_future = answered.get_future()] {
    released_unanswered = answered_future.wait_for(10s) != std::future_status::ready;
    ops_->release_writes();
  });
  const CacheStatus during = cache_->cache_status();
  const std::vector<fs::path> paths = cache_->segment_paths();
  answered.set_value();
  watchdog.join();
  writer.join();
  EXPECT_FALSE(released_unanswered) << "the status waited for the write";
  EXPECT_EQ(during.bytes, 64 * kKiB);
  EXPECT_EQ(during.segments, 1u);
  EXPECT_EQ(paths, std::vector<fs::path>{seg(1)});
  sent_.insert(sent_.end(), batch.begin(), batch.end());
  EXPECT_EQ(cache_->cache_status().bytes, 64 * kKiB + 256 * kKiB);
  EXPECT_EQ(stored_bytes(), sent_);
}

// A service that lost its lock stops the writer: its folder may be another service's by now.
TEST_F(CacheWriterTest, NothingIsWrittenOnceWritingStopped) {
  open(64 * kMiB, 4 * kMiB);
  write(1000);
  const auto written = layout();
  cache_->stop_writing();
  handle_batch(*cache_, test::pattern_bytes(5 * kMiB, 1));
  EXPECT_EQ(layout(), written);
  EXPECT_EQ(test::read_bytes(seg(1)), sent_);
  EXPECT_FALSE(fs::exists(seg(2)));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.dropped_bytes, 5 * kMiB);
  EXPECT_EQ(status.dropped_batches, 1u);
  EXPECT_EQ(status.last_error, std::nullopt);
}

TEST_F(CacheWriterTest, ThreadHandlesMessagesInOrderAndEndsWhenSendersGo) {
  open(1024 * kMiB, 4 * kMiB);
  auto [sender, receiver] = make_cache_channel();
  platform::NamedThread writer = start_cache_writer(std::move(receiver), cache_).thread;

  std::vector<uint8_t> sent;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> bytes = test::pattern_bytes(200 * kKiB, static_cast<uint8_t>(i));
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(sender.send(CacheMessage{CacheBatch{std::move(bytes)}}));
    if (i == 5) {
      ASSERT_TRUE(sender.send(CacheMessage{CacheBatch{}}));
    }
    // A flush whose waiter is gone is answered into the void.
    if (i == 7) {
      ASSERT_TRUE(sender.send(CacheMessage{CacheFlush{}}));
    }
  }
  CacheFlush flush;
  std::future<void> flushed = flush.reply.get_future();
  ASSERT_TRUE(sender.send(CacheMessage{std::move(flush)}));
  flushed.get();
  EXPECT_EQ(cache_->cache_status().bytes, 40 * 200 * kKiB);
  EXPECT_EQ(stored_bytes(), sent);
  EXPECT_EQ(ops_->creator_thread, "zub-cache-writer");

  { auto gone = std::move(sender); }
  writer.join();
  EXPECT_TRUE(cache_->lock_state().state.active) << "the active segment stays with the cache";
}

}  // namespace
}  // namespace zub::store
