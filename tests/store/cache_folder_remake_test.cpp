// A cache folder deleted under the capture and made again: the cache holds the new one and
// starts afresh there, an export keeps reading the folder it listed, and a folder that is not
// made again leaves its reason as the last error.
#include "store/cache_folder_remake.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "store/segment_input.hpp"
#include "support/expect_core_error.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using test::kKiB;
using test::kMiB;

class CacheFolderRemakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::CacheConfig config;
    config.quota_bytes = 8 * kMiB;
    config.segment_bytes = 4 * kMiB;
    cache_ = open_cache(dir_, config);
  }

  // Makes the folder again at its name, as the service does; `before` runs on it first.
  platform::CacheFolderRemake remake(std::function<void(const fs::path&)> before = {}) {
    return [this, before = std::move(before)] {
      ++remakes_;
      auto folder = std::make_shared<const platform::HeldFolder>(platform::HeldFolder::make(dir_));
      if (before) before(dir_);
      return std::shared_ptr<const platform::HeldFolder>(std::move(folder));
    };
  }

  void write(uint64_t size, uint8_t seed) { handle_batch(*cache_, test::pattern_bytes(size, seed)); }

  zub::test::TempDir temp_;
  const fs::path dir_ = temp_.path() / "cache";
  std::shared_ptr<Cache> cache_;
  int remakes_ = 0;
};

// The folder made again is the cache's from then on, counted from its segments (none): what
// was given up and the last error stay until a clear.
TEST_F(CacheFolderRemakeTest, DeletedFolderIsReplacedByTheOneMadeAgain) {
  write(20 * kKiB, 1);
  (void)cache_->exports_folder();
  fs::remove_all(dir_);
  write(4 * kKiB, 2);
  const CacheStatus gone = cache_->cache_status();
  ASSERT_EQ(gone.last_error, "not found: cache folder " + dir_.string() + " is gone");

  remake_deleted_cache_folder(*cache_, remake());
  EXPECT_EQ(remakes_, 1);
  const CacheStatus made = cache_->cache_status();
  EXPECT_EQ(made.segments, 0u);
  EXPECT_EQ(made.bytes, 0u);
  EXPECT_EQ(made.dropped_batches, gone.dropped_batches);
  EXPECT_EQ(made.dropped_bytes, gone.dropped_bytes);
  EXPECT_EQ(made.last_error, gone.last_error);

  write(4 * kKiB, 3);
  EXPECT_EQ(cache_->segment_paths(), std::vector<fs::path>{dir_ / segment_file_name(SegmentNo{1})});
  EXPECT_EQ(test::read_bytes(dir_ / segment_file_name(SegmentNo{1})), test::pattern_bytes(4 * kKiB, 3));
  EXPECT_EQ(cache_->exports_folder()->path(), dir_ / "exports");
  EXPECT_TRUE(fs::is_directory(dir_ / "exports"));

  remake_deleted_cache_folder(*cache_, remake());
  EXPECT_EQ(remakes_, 1) << "a folder that is there was made again";
}

// Segments a user put back at the folder's name are the cache's, as at its opening.
TEST_F(CacheFolderRemakeTest, SegmentsInTheFolderMadeAgainAreCounted) {
  write(4 * kKiB, 1);
  fs::remove_all(dir_);
  remake_deleted_cache_folder(*cache_, remake([](const fs::path& dir) {
    test::write_bytes(dir / segment_file_name(SegmentNo{5}), 3 * kKiB);
  }));
  EXPECT_EQ(cache_->cache_status().bytes, 3 * kKiB);
  write(4 * kKiB, 2);
  EXPECT_EQ(cache_->segment_paths(), (std::vector<fs::path>{dir_ / segment_file_name(SegmentNo{5}),
                                                            dir_ / segment_file_name(SegmentNo{6})}));
}

// An export that listed the deleted folder's segments reads them there, and finds it gone,
// never the same-named segments of the folder made since.
TEST_F(CacheFolderRemakeTest, ExportKeepsTheFolderItListed) {
  write(4 * kKiB, 1);
  const std::vector<SegmentToRead> listed = cache_->segments_to_read();
  ASSERT_EQ(listed.size(), 1u);
  fs::remove_all(dir_);
  remake_deleted_cache_folder(*cache_, remake());
  write(4 * kKiB, 2);
  ASSERT_TRUE(fs::exists(listed.front().path)) << "the new folder has a segment of the same name";
  EXPECT_CORE_ERROR(SegmentInput(listed.front(), ExportContext{}), ErrorKind::NotFound,
                    "cache folder " + dir_.string() + " is gone");
}

// Nothing is made where the folder is still there, the cache stopped writing or no service
// makes it (an engine of its own); a folder that cannot be made again, or the files a stuck
// writer keeps, leave their reason as the last error, which every batch then leaves too, and
// the cache writes nothing.
TEST_F(CacheFolderRemakeTest, FolderNotMadeAgainSaysWhy) {
  const std::string in_use = "another service is using the cache folder " + dir_.string();
  enum class Remake { Made, Refused, None };
  struct Row {
    const char* name;
    bool removed;
    std::function<void(Cache&)> before;
    Remake remake;
    std::optional<std::string> error;
    int remakes;
  };
  const Row rows[] = {
      {"the folder is there", false, {}, Remake::Made, std::nullopt, 0},
      {"writing stopped", true, [](Cache& cache) { cache.stop_writing(); }, Remake::Made, std::nullopt, 0},
      {"no service", true, {}, Remake::None, std::nullopt, 0},
      {"another service holds its lock", true, {}, Remake::Refused, "busy: " + in_use, 1},
      {"the writer keeps the files", true, {}, Remake::Made,
       "busy: cache is busy writing: its disk has not answered for 0.01 s", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    SetUp();
    remakes_ = 0;
    if (row.removed) fs::remove_all(dir_);
    if (row.before) row.before(*cache_);
    const platform::CacheFolderRemake made = remake();
    const platform::CacheFolderRemake refused = [&]() -> std::shared_ptr<const platform::HeldFolder> {
      ++remakes_;
      throw base::CoreError(ErrorKind::Busy, in_use);
    };
    {
      std::optional<CacheFilesLock> writer;
      if (row.error && row.remake == Remake::Made) writer.emplace(cache_->lock_files());
      const platform::CacheFolderRemake none;
      remake_deleted_cache_folder(*cache_,
                                  row.remake == Remake::Made      ? made
                                  : row.remake == Remake::Refused ? refused
                                                                  : none,
                                  std::chrono::milliseconds(10));
    }
    EXPECT_EQ(remakes_, row.remakes);
    EXPECT_EQ(cache_->cache_status().last_error, row.error);
    EXPECT_EQ(fs::exists(dir_), !row.removed);
    if (!row.error) continue;
    write(4 * kKiB, 1);
    EXPECT_EQ(cache_->cache_status().last_error, row.error);
    EXPECT_EQ(cache_->cache_status().segments, 0u);
  }
}

// The writer, status and segment lists on their threads while the folder is deleted and made
// again: every batch lands whole in the folder it began in, and the cache counts just the
// bytes its folder holds.
TEST_F(CacheFolderRemakeTest, FolderReplacedWhileTheCacheIsInUse) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint8_t seed = 0; !done.load(); ++seed) write(256 * kKiB, seed);
  });
  std::thread reader([&] {
    while (!done.load()) {
      (void)cache_->cache_status();
      for (const SegmentToRead& segment : cache_->segments_to_read()) (void)segment.folder->removed();
      (void)cache_->cache_dir();
    }
  });
  for (int round = 0; round < 20; ++round) {
    // The writer may make a segment in the folder while it is emptied, as it would under `rm`.
    ASSERT_TRUE(zub::test::poll_until(
        [&] {
          std::error_code ignored;
          fs::remove_all(dir_, ignored);
          return !fs::exists(dir_);
        },
        std::chrono::seconds(10)));
    remake_deleted_cache_folder(*cache_, remake());
  }
  done.store(true);
  writer.join();
  reader.join();
  const CacheFilesLock files = cache_->lock_files();
  uint64_t on_disk = 0;
  for (const fs::path& path : cache_->segment_paths()) on_disk += fs::file_size(path);
  EXPECT_EQ(cache_->cache_status().bytes, on_disk);
  EXPECT_EQ(on_disk % (256 * kKiB), 0u) << "a batch was cut across two folders";
}

}  // namespace
}  // namespace zub::store
