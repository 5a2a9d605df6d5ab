// Export across a gap the cache left where it gave up bytes: decoding starts afresh after it, as
// at the start of the cache, the reply counts the gaps read, and a restart sees the same.
#include "store/export.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/cache_test_support.hpp"
#include "store/io_windows.hpp"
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

  nlohmann::json run(const char* format, const fs::path& dest, std::optional<uint64_t> since_ts = std::nullopt) {
    ExportRequest request;
    request.format = format;
    request.include_events = true;
    request.dest = dest.string();
    request.since_ts = since_ts;
    return export_cache(*cache_, config::CaptureConfig{}, request, parse_export_format(format));
  }

  void set_enabled(bool enabled) {
    config::CacheConfig config = cache_->current_config();
    config.enabled = enabled;
    cache_->set_config(config);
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

// Bytes given up after the newest segment leave no later number unused to show them: the gap is
// kept beside that segment's file, so a restart still counts it, and what is written after the
// restart starts after it.
TEST_F(ExportGapTest, AGapAfterTheNewestSegmentIsKeptAcrossARestart) {
  struct Row {
    const char* name;
    std::function<void()> give_up;
  };
  const Row rows[] = {
      {"a write that failed", [this] { (void)capture(400 * kKiB, true); }},
      {"batches while the cache was off",
       [this] {
         set_enabled(false);
         (void)capture(400 * kKiB);
         set_enabled(true);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cache_.reset();
    fs::remove_all(temp_.path() / "cache");
    open(1024 * kMiB);
    const std::vector<uint8_t> before = capture(1536 * kKiB);
    row.give_up();
    for (const char* when : {"running", "after a restart"}) {
      SCOPED_TRACE(when);
      EXPECT_EQ(run("jsonl", temp_.path() / "out.jsonl")["gaps"], 1);
      EXPECT_EQ(run("raw", temp_.path() / "out.zub")["gaps"], 1);
      cache_.reset();
      open(1024 * kMiB);
    }
    const std::vector<uint8_t> after = capture(1536 * kKiB);
    uint64_t seq = 0;
    std::vector<std::string> expected = test::export_lines_of(before, seq);
    const std::vector<std::string> after_lines = test::export_lines_of(after, seq);
    expected.insert(expected.end(), after_lines.begin(), after_lines.end());
    EXPECT_EQ(run("jsonl", temp_.path() / "out.jsonl")["gaps"], 1);
    EXPECT_TRUE(test::same_lines(test::text_lines_of(temp_.path() / "out.jsonl"), expected));
  }
}

std::vector<proto::CaptureRecord> records_of(const std::vector<uint8_t>& stream) {
  proto::RecordParser parser(proto::ParserOptions{true, false, true});
  std::vector<proto::CaptureRecord> records = parser.parse(stream);
  parser.finish(records);
  return records;
}

bool is_timed_kind(const proto::CaptureRecord& record) {
  return record.kind() == proto::RecordKind::Transaction || record.kind() == proto::RecordKind::Bus;
}

// The records after a gap that come before its first sync record have no time, which a start
// time cannot judge alone: the times around them show where they lie. Before a start time that
// lies after them, they are left out; one that lies before them, or in the hole, keeps them.
TEST_F(ExportGapTest, SinceTsJudgesTheRecordsWhoseTimeAGapTookByTheTimesAroundThem) {
  const std::vector<uint8_t> before = capture(1536 * kKiB);
  (void)capture(400 * kKiB, true);
  const std::vector<uint8_t> after = capture(1536 * kKiB);
  const std::vector<proto::CaptureRecord> older = records_of(before);
  const std::vector<proto::CaptureRecord> newer = records_of(after);
  const auto time_of = [](const std::vector<proto::CaptureRecord>& records, size_t from) {
    for (size_t i = from; i < records.size(); ++i) {
      if (const std::optional<uint64_t> ts = record_timestamp(records[i])) return *ts;
    }
    ADD_FAILURE() << "no record with a time from " << from;
    return uint64_t{0};
  };
  const auto untimed = [](const proto::CaptureRecord& r) { return is_timed_kind(r) && !record_timestamp(r); };
  ASSERT_TRUE(untimed(newer.front())) << "the records after the gap start without a time";
  uint64_t last_before = 0;
  for (const proto::CaptureRecord& r : older) last_before = record_timestamp(r).value_or(last_before);
  const uint64_t first_after = time_of(newer, 0);

  struct Row {
    const char* name;
    uint64_t since_ts;
    bool keeps_untimed;  // the records after the gap without a time
  };
  const Row rows[] = {
      {"a start after them", time_of(newer, newer.size() / 2), false},
      {"a start in the hole", last_before + (first_after - last_before) / 2, true},
      {"a start before the gap", time_of(older, older.size() / 2), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto passes = [&](const proto::CaptureRecord& r) {
      const std::optional<uint64_t> ts = record_timestamp(r);
      return !ts || *ts >= row.since_ts;
    };
    std::vector<std::string> expected;
    const auto add = [&](const proto::CaptureRecord& r) {
      nlohmann::json line = proto::record_to_json(r, 256);
      line["seq"] = expected.size() + 1;
      expected.push_back(line.dump());
    };
    for (const proto::CaptureRecord& r : older) {
      if (passes(r)) add(r);
    }
    for (const proto::CaptureRecord& r : newer) {
      if (untimed(r) ? row.keeps_untimed : passes(r)) add(r);
    }
    const fs::path jsonl = temp_.path() / "out.jsonl";
    const nlohmann::json reply = run("jsonl", jsonl, row.since_ts);
    EXPECT_TRUE(test::same_lines(test::text_lines_of(jsonl), expected));
    EXPECT_EQ(reply["records"], expected.size());
  }
}

}  // namespace
}  // namespace zub::store
