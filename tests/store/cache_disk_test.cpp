// The cache on a real small disk that fills, runs out of inodes or turns read-only under the
// writer: what was written stays readable, and the place where bytes were given up stays a gap
// that the export and a restart see.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "support/loop_mount.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using test::kKiB;
using test::kMiB;

config::CacheConfig disk_test_cache_config() {
  config::CacheConfig config;
  config.quota_bytes = 1024 * kMiB;
  config.segment_bytes = 4 * kMiB;
  return config;
}

// A cache in the folder "cache" of a small disk of its own.
struct CacheOnDisk {
  std::unique_ptr<zub::test::LoopMount> disk;
  fs::path folder;
  std::shared_ptr<Cache> cache;
};

// Null, with `why_not` set, where no such disk can be had.
std::optional<CacheOnDisk> cache_on_disk(std::string& why_not, zub::test::LoopMountOptions options = {}) {
  std::unique_ptr<zub::test::LoopMount> disk = zub::test::LoopMount::make(why_not, options);
  if (!disk) return std::nullopt;
  const fs::path folder = disk->path() / "cache";
  std::shared_ptr<Cache> cache = open_cache(folder, disk_test_cache_config());
  return CacheOnDisk{std::move(disk), folder, std::move(cache)};
}

// Every record of the cache as JSON lines in a file on another disk: the reply and the lines.
std::pair<nlohmann::json, std::vector<std::string>> export_elsewhere(const Cache& cache) {
  zub::test::TempDir elsewhere;
  ExportRequest request;
  request.format = "jsonl";
  request.include_events = true;
  request.dest = (elsewhere.path() / "out.jsonl").string();
  nlohmann::json reply = export_cache(cache, config::CaptureConfig{}, request, ExportFormat::JsonLines);
  return {reply, test::text_lines_of(elsewhere.path() / "out.jsonl")};
}

TEST(CacheDiskTest, SegmentWrittenBeforeTheDiskTurnedReadOnlyStaysWhole) {
  std::string why_not;
  const std::unique_ptr<zub::test::LoopMount> disk = zub::test::LoopMount::make(why_not);
  if (!disk) GTEST_SKIP() << why_not;
  const std::shared_ptr<Cache> cache = open_cache(disk->path() / "cache", disk_test_cache_config());
  test::CaptureBatches batches;
  const std::vector<uint8_t> written = batches.send(*cache, 3 * kMiB);
  if (!disk->fail_as_read_only()) GTEST_SKIP() << "the kernel offers no ext4 trigger_fs_error";
  const std::vector<uint8_t> lost = batches.send(*cache, 512 * kKiB);

  const CacheStatus status = cache->cache_status();
  EXPECT_EQ(status.bytes, written.size());
  EXPECT_EQ(status.segments, 1u);
  EXPECT_EQ(status.dropped_bytes, lost.size());
  const fs::path segment = disk->path() / "cache" / "seg-00000001.zub";
  EXPECT_EQ(cache->segment_paths(), std::vector<fs::path>{segment});
  ASSERT_TRUE(status.last_error);
  // The first batch after the turn fails its write; the later ones cannot make a segment.
  EXPECT_EQ(status.last_error->rfind("config error: create cache segment " + (disk->path() / "cache/seg-").string(), 0),
            0u) << *status.last_error;
  EXPECT_TRUE(status.last_error->ends_with(": Read-only file system")) << *status.last_error;

  uint64_t seq = 0;
  const auto [reply, lines] = export_elsewhere(*cache);
  EXPECT_TRUE(test::same_lines(lines, test::export_lines_of(written, seq)));
  EXPECT_EQ(reply["records"], lines.size());
}

// A disk without room for the next bytes, and one without an inode for the next segment.
TEST(CacheDiskTest, BytesGivenUpOnAFullDiskLeaveAGapThatARestartSees) {
  for (const zub::test::NoRoom& c : zub::test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    // Without an inode the active segment still takes bytes until it is full; the next one
    // cannot be made.
    const std::string error_start = c.disk.inodes ? "config error: create cache segment " : "cache write ";
    std::string why_not;
    std::optional<CacheOnDisk> on_disk = cache_on_disk(why_not, c.disk);
    if (!on_disk) GTEST_SKIP() << why_not;
    zub::test::LoopMount* const disk = on_disk->disk.get();
    const fs::path folder = on_disk->folder;
    std::shared_ptr<Cache>& cache = on_disk->cache;
    test::CaptureBatches batches;
    std::vector<uint8_t> before = batches.send(*cache, 2 * kMiB);
    ASSERT_TRUE(c.take(*disk));
    // Batch by batch, until the disk refuses one; two more after it are given up as well.
    std::vector<uint8_t> lost;
    for (int sent = 0; sent < 64 && lost.empty(); ++sent) {
      const std::vector<uint8_t> batch = batches.send(*cache, 1);
      std::vector<uint8_t>& into = cache->cache_status().dropped_bytes == 0 ? before : lost;
      into.insert(into.end(), batch.begin(), batch.end());
    }
    ASSERT_FALSE(lost.empty()) << "the full disk took every batch";
    for (int more = 0; more < 2; ++more) {
      const std::vector<uint8_t> batch = batches.send(*cache, 1);
      lost.insert(lost.end(), batch.begin(), batch.end());
    }
    disk->make_room();
    const std::vector<uint8_t> after = batches.send(*cache, 2 * kMiB);

    const CacheStatus status = cache->cache_status();
    EXPECT_EQ(status.dropped_bytes, lost.size());
    EXPECT_EQ(status.bytes, before.size() + after.size());
    ASSERT_TRUE(status.last_error);
    EXPECT_EQ(status.last_error->rfind(error_start + folder.string() + "/seg-", 0), 0u) << *status.last_error;
    EXPECT_NE(status.last_error->find(": No space left on device"), std::string::npos) << *status.last_error;

    uint64_t seq = 0;
    std::vector<std::string> expected = test::export_lines_of(before, seq);
    const std::vector<std::string> after_lines = test::export_lines_of(after, seq);
    expected.insert(expected.end(), after_lines.begin(), after_lines.end());
    for (const char* when : {"running", "after a restart"}) {
      SCOPED_TRACE(when);
      const auto [reply, lines] = export_elsewhere(*cache);
      EXPECT_EQ(reply["gaps"], 1);
      EXPECT_TRUE(test::same_lines(lines, expected));
      cache.reset();
      cache = open_cache(folder, disk_test_cache_config());
    }
  }
}

// A write that failed part way, on a disk that then refused to cut the file back (it turned
// read-only): the segment's good size is kept beside its file, so a restart reads no further
// than the cache did before it, and the bytes counted as dropped stay out of every export. A
// disk that takes the cut-back again has the file cut back by the restart.
TEST(CacheDiskTest, ASegmentWhoseCutBackFailedIsReadToItsGoodBytesAfterARestart) {
  struct Row {
    const char* name;
    bool read_only;  // at the restart
  };
  for (const Row& row : {Row{"the disk answers again", false}, Row{"the disk turned read-only", true}}) {
    SCOPED_TRACE(row.name);
    std::string why_not;
    const std::unique_ptr<zub::test::LoopMount> disk = zub::test::LoopMount::make(why_not);
    if (!disk) GTEST_SKIP() << why_not;
    const fs::path folder = disk->path() / "cache";
    auto ops = std::make_shared<test::FaultyFileOps>();
    std::shared_ptr<Cache> cache = open_cache(folder, disk_test_cache_config(), ops);
    test::CaptureBatches batches;
    const std::vector<uint8_t> written = batches.send(*cache, 1 * kMiB);
    ops->write_budget = 100 * kKiB;
    ops->fail_truncate = true;
    (void)batches.send(*cache, 1);
    const fs::path segment = folder / "seg-00000001.zub";
    ASSERT_EQ(fs::file_size(segment), written.size() + 100 * kKiB) << "the failed write left its start behind";
    ASSERT_EQ(cache->cache_status().bytes, written.size());
    cache.reset();
    if (row.read_only && !disk->fail_as_read_only()) GTEST_SKIP() << "the kernel offers no ext4 trigger_fs_error";

    cache = open_cache(folder, disk_test_cache_config());
    EXPECT_EQ(cache->cache_status().bytes, written.size());
    uint64_t seq = 0;
    const auto [reply, lines] = export_elsewhere(*cache);
    EXPECT_TRUE(test::same_lines(lines, test::export_lines_of(written, seq)));
    EXPECT_EQ(fs::file_size(segment), row.read_only ? written.size() + 100 * kKiB : written.size());
  }
}

// The disk fills (or runs out of inodes) and the capture ends before it has room again: the gap
// after the newest segment is kept on a disk that takes no more bytes, so a restart counts it.
TEST(CacheDiskTest, AGapAtTheEndOfACaptureOnAFullDiskIsKeptAcrossARestart) {
  for (const zub::test::NoRoom& c : zub::test::no_room_cases()) {
    SCOPED_TRACE(c.name);
    std::string why_not;
    std::optional<CacheOnDisk> on_disk = cache_on_disk(why_not, c.disk);
    if (!on_disk) GTEST_SKIP() << why_not;
    std::shared_ptr<Cache>& cache = on_disk->cache;
    test::CaptureBatches batches;
    (void)batches.send(*cache, 2 * kMiB);
    ASSERT_TRUE(c.take(*on_disk->disk));
    for (int sent = 0; sent < 64 && cache->cache_status().dropped_bytes == 0; ++sent) (void)batches.send(*cache, 1);
    ASSERT_GT(cache->cache_status().dropped_bytes, 0u) << "the full disk took every batch";
    for (const char* when : {"running", "after a restart"}) {
      SCOPED_TRACE(when);
      EXPECT_EQ(export_elsewhere(*cache).first["gaps"], 1);
      cache.reset();
      cache = open_cache(on_disk->folder, disk_test_cache_config());
    }
  }
}

}  // namespace
}  // namespace zub::store
