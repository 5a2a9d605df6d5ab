// Export across a gap the cache left where it gave up bytes: decoding starts afresh after it, as
// at the start of the cache, the reply counts the gaps read, and a restart sees the same.
#include "store/export.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/segment_cache.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using test::kKiB;
using test::kMiB;

class ExportGapTest : public ::testing::Test {
 protected:
  void SetUp() override { open(1024 * kMiB); }

  void open(uint64_t quota) {
    config::CacheConfig config;
    config.quota_bytes = quota;
    config.segment_bytes = 4 * kMiB;
    cache_ = open_cache(temp_.path() / "cache", config, ops_);
  }

  // `bytes` more of the capture, written or, with `lost`, given up as on a full disk.
  std::vector<uint8_t> capture(uint64_t bytes, bool lost = false) {
    if (lost) ops_->write_budget = 0;
    std::vector<uint8_t> sent = batches_.send(*cache_, bytes);
    ops_->write_budget.reset();
    return sent;
  }

  nlohmann::json run(const char* format, const fs::path& dest) {
    ExportRequest request;
    request.format = format;
    request.include_events = true;
    request.dest = dest.string();
    return export_cache(*cache_, config::CaptureConfig{}, request, parse_export_format(format));
  }

  zub::test::TempDir temp_;
  std::shared_ptr<test::FaultyFileOps> ops_ = std::make_shared<test::FaultyFileOps>();
  std::shared_ptr<Cache> cache_;
  test::CaptureBatches batches_;
};

TEST_F(ExportGapTest, RecordsAfterAGapAreDecodedAfreshAndTheReplyCountsIt) {
  const std::vector<uint8_t> before = capture(1536 * kKiB);
  const std::vector<uint8_t> lost = capture(400 * kKiB, true);
  const std::vector<uint8_t> after = capture(1536 * kKiB);
  ASSERT_EQ(cache_->cache_status().dropped_bytes, lost.size());

  // Records after the gap that come before its first sync record have no time: the clock
  // from before the gap is 400 ms behind, far beyond what a 24-bit stamp can reach.
  uint64_t seq = 0;
  std::vector<std::string> expected = test::export_lines_of(before, seq);
  const std::vector<std::string> after_lines = test::export_lines_of(after, seq);
  ASSERT_TRUE(std::any_of(after_lines.begin(), after_lines.end(),
                          [](const std::string& line) { return line.find("\"ts\":null") != std::string::npos; }));
  expected.insert(expected.end(), after_lines.begin(), after_lines.end());

  for (const char* when : {"running", "after a restart"}) {
    SCOPED_TRACE(when);
    const fs::path jsonl = temp_.path() / "out.jsonl";
    const nlohmann::json reply = run("jsonl", jsonl);
    EXPECT_TRUE(test::same_lines(test::text_lines_of(jsonl), expected));
    EXPECT_EQ(reply["gaps"], 1);

    const fs::path raw = temp_.path() / "out.zub";
    const nlohmann::json raw_reply = run("raw", raw);
    std::vector<uint8_t> kept = before;
    kept.insert(kept.end(), after.begin(), after.end());
    EXPECT_EQ(test::read_bytes(raw), kept);
    EXPECT_EQ(raw_reply["gaps"], 1);

    cache_.reset();
    open(1024 * kMiB);
  }
}

// The quota takes the oldest segments: once the older side of a gap is gone, what is left
// starts at the gap, as a cache that lost its oldest segments does, and is whole.
TEST_F(ExportGapTest, AGapWhoseOlderSideWasEvictedIsNoGap) {
  cache_.reset();
  open(8 * kMiB);
  (void)capture(3 * kMiB);
  (void)capture(400 * kKiB, true);
  std::vector<uint8_t> kept = capture(6 * kMiB);
  ASSERT_GT(cache_->cache_status().dropped_bytes, 3 * kMiB) << "the first segment was evicted";

  for (const char* when : {"running", "after a restart"}) {
    SCOPED_TRACE(when);
    const fs::path raw = temp_.path() / "out.zub";
    const nlohmann::json reply = run("raw", raw);
    const std::vector<uint8_t> exported = test::read_bytes(raw);
    ASSERT_LE(exported.size(), kept.size());
    EXPECT_TRUE(std::equal(exported.begin(), exported.end(), kept.end() - static_cast<std::ptrdiff_t>(exported.size())));
    EXPECT_EQ(reply["gaps"], 0);
    EXPECT_EQ(run("jsonl", temp_.path() / "out.jsonl")["gaps"], 0);
    cache_.reset();
    open(8 * kMiB);
  }
}

}  // namespace
}  // namespace zub::store
