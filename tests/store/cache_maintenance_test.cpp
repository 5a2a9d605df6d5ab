// Cache clear and new cache settings: files deleted and kept, counters reset, limits refused
// without a change, the quota applied at once under both drop policies, and a writer stuck on
// its disk waited for only so long.
#include "store/cache_maintenance.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/segment_cache.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using test::kKiB;
using test::kMiB;

// Each test calls open() first, because cache_ stays null until then. The cache sits directly in
// temp_'s folder, so seg() names the same files it writes.
class CacheMaintenanceTest : public ::testing::Test {
 protected:
  // The default ops are the real file system. Passing a StuckWriteOps instead lets a test hang
  // writes while the rest of the cache keeps answering.
  void open(uint64_t quota, uint64_t segment, config::DropPolicy policy,
            std::shared_ptr<SegmentFileOps> ops = system_segment_file_ops()) {
    config::CacheConfig config;
    config.quota_bytes = quota;
    config.segment_bytes = segment;
    config.drop_policy = policy;
    cache_ = open_cache(temp_.path(), config, std::move(ops));
  }

  // `count` batches of 1 MiB.
  void write_mib(int count) {
    // Each batch goes through handle_batch, the same path a capture takes. The seed follows i, so
    // neighbouring batches hold different bytes.
    for (int i = 0; i < count; ++i) handle_batch(*cache_, test::pattern_bytes(kMiB, static_cast<uint8_t>(i)));
  }

  // This is the path the cache gives segment number seq. For example, 14 MiB written in 4 MiB
  // segments fills seg(1) to seg(4).
  fs::path seg(uint64_t seq) const { return temp_.path() / segment_file_name(SegmentNo{seq}); }

  // The store hook keeps the config it was given, and the save hook answers save_failure_. Both
  // append to calls_, so an empty list proves neither ran, and {"store", "save"} proves their
  // order.
  CacheConfigHooks recording_hooks() {
    return CacheConfigHooks{[this](const config::CacheConfig& config) {
                              calls_.push_back("store");
                              stored_ = config;
                            },
                            [this] {
                              calls_.push_back("save");
                              return save_failure_;
                            }};
  }

  zub::test::TempDir temp_;
  std::shared_ptr<Cache> cache_;
  std::vector<std::string> calls_;
  std::optional<config::CacheConfig> stored_;
  std::optional<std::string> save_failure_;  // what the save hook answers
};

TEST_F(CacheMaintenanceTest, ClearDeletesTrackedSegmentsAndResetsTheState) {
  open(1024 * kMiB, 4 * kMiB, config::DropPolicy::Oldest);
  // 14 MiB in 4 MiB segments gives 4 + 4 + 4 sealed and 2 MiB in a fourth, active segment.
  write_mib(14);  // three sealed segments and an active one
  ASSERT_EQ(cache_->cache_status().segments, 4u);
  {
    // The counters and the latch are set by hand under the state lock, so the clear has something
    // to reset.
    auto locked = cache_->lock_state();
    locked.state.dropped_bytes = 7;
    locked.state.dropped_batches = 2;
    locked.state.last_error = "create cache segment: disk full";
    locked.state.rejecting = true;
  }
  // The cache did not make these files, and the clear must leave them.
  test::write_bytes(temp_.path() / "notes.txt", 3);
  fs::create_directories(temp_.path() / "exports");
  test::write_bytes(temp_.path() / "exports" / "export-0-00000000.zub", 5);
  int ring_clears = 0;

  // The callback stands for the ring's clear and is counted, so the test can check it runs exactly
  // once.
  cache_clear(*cache_, [&] { ++ring_clears; });

  EXPECT_EQ(ring_clears, 1);
  for (uint64_t seq = 1; seq <= 4; ++seq) EXPECT_FALSE(fs::exists(seg(seq))) << seq;
  EXPECT_TRUE(fs::exists(temp_.path() / "notes.txt"));
  EXPECT_TRUE(fs::exists(temp_.path() / "exports" / "export-0-00000000.zub"));
  const CacheStatus status = cache_->cache_status();
  EXPECT_EQ(status.segments, 0u);
  EXPECT_EQ(status.bytes, 0u);
  EXPECT_EQ(status.dropped_bytes, 0u);
  EXPECT_EQ(status.dropped_batches, 0u);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_EQ(status.quota_bytes, 1024 * kMiB);  // settings stay

  // After the clear, numbering starts again at 1, so the first write lands alone in seg(1).
  write_mib(1);
  EXPECT_EQ(fs::file_size(seg(1)), kMiB);
  EXPECT_EQ(cache_->segment_paths(), std::vector<fs::path>{seg(1)});
}

TEST_F(CacheMaintenanceTest, LimitsOutOfRangeChangeNothing) {
  open(64 * kMiB, 4 * kMiB, config::DropPolicy::Newest);
  struct Row {
    uint64_t quota;
    uint64_t segment;
    const char* message;
  };
  // Each row breaks one rule: a quota under 1 MiB, a segment under 4 MiB, or a segment above the
  // quota.
  const std::vector<Row> rows = {
      {512 * kKiB, 4 * kMiB, "cache quota must be at least 1 MiB"},
      {64 * kMiB, 2 * kMiB, "cache segment must be at least 4 MiB"},
      {4 * kMiB, 8 * kMiB, "cache segment must not exceed the cache quota"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // The request also asks for another policy and a disabled cache. The checks below show that a
    // refused request changes none of the settings, not just the limits, and that it never reaches
    // the hooks.
    EXPECT_CORE_ERROR(
        cache_config(*cache_, config::CacheConfig{row.quota, row.segment, config::DropPolicy::Oldest, false},
                     recording_hooks()),
        ErrorKind::Config, row.message);
    const config::CacheConfig now = cache_->current_config();
    EXPECT_EQ(now.quota_bytes, 64 * kMiB);
    EXPECT_EQ(now.segment_bytes, 4 * kMiB);
    EXPECT_EQ(now.drop_policy, config::DropPolicy::Newest);
    EXPECT_TRUE(now.enabled);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(CacheMaintenanceTest, LowerQuotaWithOldestDeletesOldestSegmentsAtOnce) {
  open(50 * 1024 * kMiB, 4 * kMiB, config::DropPolicy::Oldest);
  // 20 MiB fills five 4 MiB segments exactly.
  write_mib(20);  // five full segments
  ASSERT_EQ(cache_->cache_status().bytes, 20 * kMiB);

  const config::CacheConfig config{8 * kMiB, 4 * kMiB, config::DropPolicy::Oldest, true};
  // An empty answer means the change was applied and saved.
  EXPECT_EQ(cache_config(*cache_, config, recording_hooks()), std::nullopt);

  const CacheStatus status = cache_->cache_status();
  EXPECT_LE(status.bytes, 8 * kMiB);
  // Kept and dropped bytes add up to 20 MiB. For example, keeping seg(4) and seg(5) leaves 8 MiB,
  // so 12 MiB are dropped, counted as 12 / 4 = 3 dropped batches.
  EXPECT_EQ(status.dropped_bytes, 20 * kMiB - status.bytes);
  EXPECT_EQ(status.dropped_batches, (20 * kMiB - status.bytes) / (4 * kMiB));
  EXPECT_FALSE(fs::exists(seg(1)));
  EXPECT_TRUE(fs::exists(seg(5)));
  EXPECT_EQ(status.quota_bytes, 8 * kMiB);
  EXPECT_EQ(calls_, (std::vector<std::string>{"store", "save"}));
  ASSERT_TRUE(stored_);
  EXPECT_EQ(stored_->quota_bytes, 8 * kMiB);

  // Settings that could not be saved hold all the same; the save's failure is the answer.
  save_failure_ = "cannot write /d/config.json: No space left on device";
  const config::CacheConfig smaller{4 * kMiB, 4 * kMiB, config::DropPolicy::Oldest, true};
  // The quota still takes effect, even though the answer reports the save's failure.
  EXPECT_EQ(cache_config(*cache_, smaller, recording_hooks()), save_failure_);
  EXPECT_EQ(cache_->cache_status().quota_bytes, 4 * kMiB);
}

TEST_F(CacheMaintenanceTest, NewestKeepsFilesAndLatchesUntilTheQuotaGrows) {
  open(64 * kMiB, 4 * kMiB, config::DropPolicy::Newest);
  write_mib(12);

  // Under Newest, a lower quota deletes nothing: the 12 MiB stays above 8 MiB, and the cache
  // latches into rejecting. The empty hooks skip storing and saving.
  cache_config(*cache_, config::CacheConfig{8 * kMiB, 4 * kMiB, config::DropPolicy::Newest, true}, {});
  EXPECT_EQ(cache_->cache_status().bytes, 12 * kMiB);
  EXPECT_TRUE(cache_->lock_state().state.rejecting);
  write_mib(1);  // refused
  EXPECT_EQ(cache_->cache_status().bytes, 12 * kMiB);

  // Raising the quota back above the stored bytes lifts the latch, so the next 1 MiB is taken.
  cache_config(*cache_, config::CacheConfig{64 * kMiB, 4 * kMiB, config::DropPolicy::Newest, true}, {});
  EXPECT_FALSE(cache_->lock_state().state.rejecting);
  write_mib(1);
  EXPECT_EQ(cache_->cache_status().bytes, 13 * kMiB);
}

// A writer stuck in a write on a disk that stopped answering holds the cache's files: new
// settings and a clear give up after their wait with busy and change nothing, and go through
// once the disk answers. The test waits 50 ms; the service's wait of 5 s is named in its error.
TEST_F(CacheMaintenanceTest, ChangesGiveUpOnAWriterStuckOnItsDisk) {
  using namespace std::chrono_literals;
  // This checks the error's wording with the service's own wait, before the test switches to its
  // shorter one.
  EXPECT_CORE_ERROR(throw cache_busy_error(kCacheFilesWait), ErrorKind::Busy,
                    "cache is busy writing: its disk has not answered for 5 s");
  constexpr std::chrono::milliseconds kFilesWait{50};
  auto ops = std::make_shared<test::StuckWriteOps>();
  open(64 * kMiB, 4 * kMiB, config::DropPolicy::Oldest, ops);
  // Writing 6 MiB before the jam gives seg(1) and a byte count that the checks after the refused
  // changes rely on.
  write_mib(6);
  ops->jam();
  // This write blocks inside the jammed ops while holding the cache's files. wait_stuck makes sure
  // it is held before any change starts.
  std::thread writer([&] { write_mib(1); });
  ops->wait_stuck();

  int ring_clears = 0;
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"cache config",
       [&] { cache_config(*cache_, config::CacheConfig{4 * kMiB, 4 * kMiB, config::DropPolicy::Newest, true},
                          recording_hooks(), kFilesWait); }},
      {"cache clear", [&] { cache_clear(*cache_, [&] { ++ring_clears; }, kFilesWait); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Running the change on its own thread lets a change that waits on the writer show up as a
    // timeout instead of blocking the test.
    std::future<void> answered = std::async(std::launch::async, row.change);
    // Should the change wait for the write after all, the disk answers after a while, so the
    // test fails instead of hanging.
    if (answered.wait_for(30s) != std::future_status::ready) {
      ops->release();
      ADD_FAILURE() << "no answer while the writer was stuck";
    }
    // The 50 ms wait appears in the message as 0.05 s.
    EXPECT_CORE_ERROR(answered.get(), ErrorKind::Busy, "cache is busy writing: its disk has not answered for 0.05 s");
  }
  // Both changes were refused, so the settings, hooks, ring, files and bytes are as before. The
  // stuck 1 MiB is not counted.
  const config::CacheConfig now = cache_->current_config();
  EXPECT_EQ(now.quota_bytes, 64 * kMiB);
  EXPECT_EQ(now.drop_policy, config::DropPolicy::Oldest);
  EXPECT_TRUE(calls_.empty()) << "neither stored nor saved";
  EXPECT_EQ(ring_clears, 0);
  EXPECT_TRUE(fs::exists(seg(1)));
  EXPECT_EQ(cache_->cache_status().bytes, 6 * kMiB);

  // Released, the stuck write fails with EIO. Joining the writer frees the files before the same
  // changes run again with the default wait.
  ops->release();
  writer.join();
  cache_config(*cache_, config::CacheConfig{8 * kMiB, 4 * kMiB, config::DropPolicy::Oldest, true}, recording_hooks());
  EXPECT_EQ(calls_, (std::vector<std::string>{"store", "save"}));
  EXPECT_LE(cache_->cache_status().bytes, 8 * kMiB);
  cache_clear(*cache_, [&] { ++ring_clears; });
  EXPECT_EQ(ring_clears, 1);
}

TEST_F(CacheMaintenanceTest, ReplyCarriesCacheAndRing) {
  open(64 * kMiB, 4 * kMiB, config::DropPolicy::Oldest);
  // The ring's JSON is passed in and placed under "ring", beside the cache status, and the reply
  // holds nothing else.
  const nlohmann::json reply = cache_reply(*cache_, nlohmann::json{{"next_seq", 1}});
  EXPECT_EQ(reply["cache"], cache_status_json(cache_->cache_status()));
  EXPECT_EQ(reply["ring"]["next_seq"], 1);
  EXPECT_EQ(reply.size(), 2u);
}

}  // namespace
}  // namespace zub::store
