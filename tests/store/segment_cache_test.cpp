// Opening the segment cache: folder creation, adoption of existing files, status and paths.
#include "store/segment_cache.hpp"

#include <limits>
#include <map>
#include <set>
#include <string>

#include <unistd.h>  // geteuid

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "platform/data_dir.hpp"
#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "support/expect_core_error.hpp"
#include "support/foreign_folder.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using test::kMiB;

config::CacheConfig config_of(uint64_t quota, uint64_t segment,
                              config::DropPolicy policy = config::DropPolicy::Oldest) {
  config::CacheConfig config;
  config.quota_bytes = quota;
  config.segment_bytes = segment;
  config.drop_policy = policy;
  return config;
}

TEST(SegmentFileTest, NamesAndNumbers) {
  EXPECT_EQ(segment_file_name(SegmentNo{7}), "seg-00000007.zub");
  EXPECT_EQ(segment_file_name(SegmentNo{123456789}), "seg-123456789.zub");
  EXPECT_EQ(segment_file_name(SegmentNo{UINT64_MAX}), "seg-18446744073709551615.zub");
  EXPECT_EQ(SegmentNo{UINT64_MAX}.next(), SegmentNo{UINT64_MAX});

  struct Row {
    const char* name;
    uint64_t seq;
  };
  const Row rows[] = {
      {"seg-00000003.zub", 3},  {"seg-2.zub", 2},   {"seg-+5.zub", 5},  {"seg-.zub", 0},
      {"seg-+.zub", 0},         {"seg-++5.zub", 0}, {"seg--5.zub", 0},  {"seg-abc.zub", 0},
      {"seg-5a.zub", 0},        {"seg- 5.zub", 0},  {"seg-18446744073709551615.zub", UINT64_MAX},
      {"seg-18446744073709551616.zub", 0},          {"seg-99999999999999999999.zub", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(is_segment_file_name(row.name));
    EXPECT_EQ(segment_number_of(row.name).value, row.seq);
  }
  for (const char* name : {"SEG-1.zub", "seg-1.ZUB", "seg-1.zub.tmp", "xseg-1.zub", "seg-.zu", "seg.zub"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_segment_file_name(name));
  }
}

TEST(SegmentCacheTest, EmptyFolderIsCreatedPrivateAndOpensEmpty) {
  zub::test::TempDir temp;
  const fs::path dir = temp.path() / "a" / "cache";
  auto cache = open_cache(dir, config::CacheConfig{});
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(temp.path() / "a"), 0700u);
  {
    auto locked = cache->lock_state();
    EXPECT_EQ(locked.state.next_seq, SegmentNo{1});
    EXPECT_EQ(locked.state.bytes, 0u);
  }
  const CacheStatus status = cache->cache_status();
  EXPECT_EQ(status.segments, 0u);
  EXPECT_EQ(status.directory, dir.string());
  EXPECT_TRUE(cache->segment_paths().empty());
}

TEST(SegmentCacheTest, AdoptsSegmentFilesInNumberOrder) {
  zub::test::TempDir temp;
  const fs::path dir = temp.path();
  const std::map<std::string, uint64_t> files = {
      {"seg-00000003.zub", 10}, {"seg-00000001.zub", 0},  {"seg-2.zub", 5},
      {"seg-+5.zub", 3},        {"seg-.zub", 1},          {"seg-abc.zub", 2},
      {"seg--5.zub", 4},        {"seg-99999999999999999999.zub", 6},
      {"SEG-00000004.zub", 7},  {"seg-00000004.ZUB", 8},  {"notes.txt", 9},
      {"seg-\xff.zub", 11},
  };
  for (const auto& [name, size] : files) test::write_bytes(dir / name, size);
  fs::create_directory(dir / "seg-00000009.zub");
  fs::create_symlink(dir / "seg-00000003.zub", dir / "seg-00000007.zub");
  fs::create_symlink(dir / "missing", dir / "seg-00000008.zub");

  auto cache = open_cache(dir, config::CacheConfig{});

  EXPECT_FALSE(fs::exists(dir / "seg-00000001.zub")) << "empty segment files are deleted";
  for (const char* kept : {"SEG-00000004.zub", "seg-00000004.ZUB", "notes.txt", "seg-\xff.zub"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  auto locked = cache->lock_state();
  const CacheState& state = locked.state;
  std::multiset<std::string> zeros;
  std::vector<std::pair<uint64_t, std::string>> numbered;
  for (const Segment& segment : state.segments) {
    EXPECT_EQ(segment.path.parent_path(), dir);
    if (segment.seq.value == 0) {
      EXPECT_TRUE(numbered.empty()) << "number 0 sorts first";
      zeros.insert(segment.path.filename().string());
    } else {
      numbered.emplace_back(segment.seq.value, segment.path.filename().string());
    }
    EXPECT_EQ(segment.size, fs::file_size(segment.path));
  }
  EXPECT_EQ(zeros, (std::multiset<std::string>{"seg-.zub", "seg-abc.zub", "seg--5.zub",
                                                "seg-99999999999999999999.zub"}));
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {2, "seg-2.zub"}, {3, "seg-00000003.zub"}, {5, "seg-+5.zub"}, {7, "seg-00000007.zub"}};
  EXPECT_EQ(numbered, expected);
  EXPECT_EQ(state.bytes, 1u + 2 + 4 + 6 + 5 + 10 + 3 + 10);
  EXPECT_EQ(state.next_seq, SegmentNo{8});
  EXPECT_FALSE(state.active);
  EXPECT_FALSE(state.last_error);
}

TEST(SegmentCacheTest, ThreeFilesOneOfThemEmpty) {
  zub::test::TempDir temp;
  test::write_bytes(temp.path() / "seg-00000003.zub", 10);
  test::write_bytes(temp.path() / "seg-00000001.zub", 0);
  test::write_bytes(temp.path() / "seg-2.zub", 5);
  auto cache = open_cache(temp.path(), config::CacheConfig{});
  const std::vector<fs::path> expected = {temp.path() / "seg-2.zub", temp.path() / "seg-00000003.zub"};
  EXPECT_EQ(cache->segment_paths(), expected);
  EXPECT_EQ(cache->cache_status().bytes, 15u);
  EXPECT_EQ(cache->lock_state().state.next_seq, SegmentNo{4});
}

TEST(SegmentCacheTest, OpenFailures) {
  zub::test::TempDir temp;
  test::write_bytes(temp.path() / "file", 1);

  EXPECT_CORE_ERROR(open_cache(temp.path(), config_of(512 * 1024, 4 * kMiB)), ErrorKind::Config,
                    "cache quota must be at least 1 MiB");
  EXPECT_CORE_ERROR(open_cache(temp.path(), config_of(8 * kMiB, 2 * kMiB)), ErrorKind::Config,
                    "cache segment must be at least 4 MiB");
  EXPECT_CORE_ERROR(open_cache(temp.path(), config_of(4 * kMiB, 8 * kMiB)), ErrorKind::Config,
                    "cache segment must not exceed the cache quota");
  // The message names the cache folder even when a parent is what failed.
  const fs::path under_file = temp.path() / "file" / "cache";
  EXPECT_CORE_ERROR(open_cache(under_file, config::CacheConfig{}), ErrorKind::Config,
                    "create cache dir " + under_file.string() + ": File exists");
  EXPECT_CORE_ERROR(open_cache(temp.path() / "file", config::CacheConfig{}), ErrorKind::Config,
                    "create cache dir " + (temp.path() / "file").string() + ": File exists");
  EXPECT_CORE_ERROR(open_cache(fs::path(), config::CacheConfig{}), ErrorKind::Io, "No such file or directory");
}

// Segments that another user put into a cache folder open to all would come out of the next
// export as this user's capture: such a folder is refused and left as it was, its empty
// segment file included.
TEST(SegmentCacheTest, CacheFolderOpenToOthersIsRefusedUntouched) {
  zub::test::TempDir temp;
  const fs::path dir = temp.path() / "cache";
  zub::test::make_folder(dir, 0777);
  test::write_bytes(dir / "seg-00000001.zub", 10);
  test::write_bytes(dir / "seg-00000002.zub", 0);
  const std::string before = zub::test::tree_listing(dir);
  EXPECT_CORE_ERROR(open_cache(dir, config::CacheConfig{}), ErrorKind::Config,
                    zub::test::folder_refusal(dir, ::geteuid(), 0777));
  EXPECT_EQ(zub::test::tree_listing(dir), before);
}

TEST(SegmentCacheTest, EmptyCacheDirVariableFailsAtListing) {
  zub::test::TempDir temp;
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "ZUBRA_CACHE_DIR") return std::string();
    return std::nullopt;
  };
  platform::EngineOptions options{temp.path(), false};
  const fs::path dir = platform::cache_dir(options, env);
  EXPECT_TRUE(dir.empty());
  try {
    open_cache(dir, config::CacheConfig{});
    ADD_FAILURE() << "expected an io error";
  } catch (const base::CoreError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.io_code(), std::errc::no_such_file_or_directory);
  }
  options.ignore_cache_dir_env = true;
  EXPECT_EQ(platform::cache_dir(options, env), temp.path() / "cache");
}

TEST(SegmentCacheTest, StatusAndItsJson) {
  zub::test::TempDir temp;
  test::write_bytes(temp.path() / "seg-00000001.zub", 2 * kMiB);
  auto cache = open_cache(temp.path(), config_of(4 * kMiB, 4 * kMiB, config::DropPolicy::Newest));
  // Settings changed later are not checked again here; the status must still add up.
  config::CacheConfig config = cache->current_config();
  config.quota_bytes = 1 * kMiB;
  cache->set_config(config);

  const CacheStatus status = cache->cache_status();
  EXPECT_EQ(status.free_quota_bytes, 0u);
  EXPECT_DOUBLE_EQ(status.usage_pct, 200.0);
  const std::string expected =
      R"({"bytes":2097152,"directory":")" + temp.path().string() +
      R"(","drop_policy":"newest","dropped_batches":0,"dropped_bytes":0,"enabled":true,)"
      R"("free_quota_bytes":0,"last_error":null,"quota_bytes":1048576,"segment_bytes":4194304,)"
      R"("segments":1,"usage_pct":200.0})";
  EXPECT_EQ(json::write(cache_status_json(status)), expected);

  CacheStatus odd = status;
  odd.usage_pct = std::numeric_limits<double>::quiet_NaN();
  odd.last_error = "cache write: No space left on device";
  const nlohmann::json value = cache_status_json(odd);
  EXPECT_TRUE(value["usage_pct"].is_null());
  EXPECT_EQ(value["last_error"], "cache write: No space left on device");
  EXPECT_EQ(value["drop_policy"], "newest");
}

TEST(SegmentCacheTest, SegmentPathsListActiveLast) {
  zub::test::TempDir temp;
  auto cache = open_cache(temp.path(), config_of(1024 * kMiB, 4 * kMiB));
  const std::vector<uint8_t> bytes(4 * kMiB, 1);
  for (int i = 0; i < 4; ++i) handle_batch(*cache, bytes);
  std::vector<fs::path> expected;
  for (uint64_t seq = 1; seq <= 4; ++seq) expected.push_back(temp.path() / segment_file_name(SegmentNo{seq}));
  EXPECT_EQ(cache->segment_paths(), expected);
  EXPECT_EQ(cache->cache_status().segments, 4u);
  auto locked = cache->lock_state();
  ASSERT_TRUE(locked.state.active);
  EXPECT_EQ(locked.state.active->path, expected.back());
}

// After a restart the files are all there is: a number missing between two of them is a gap,
// holes before the oldest are none (the quota takes the oldest), and equal numbers are none.
TEST(SegmentCacheTest, ANumberMissingBetweenAdoptedSegmentsIsAGap) {
  zub::test::TempDir temp;
  for (const char* name : {"seg-00000003.zub", "seg-00000004.zub", "seg-00000006.zub", "seg-+6.zub",
                           "seg-00000007.zub", "seg-00000010.zub"}) {
    test::write_bytes(temp.path() / name, 10);
  }
  auto cache = open_cache(temp.path(), config_of(1024 * kMiB, 4 * kMiB));
  std::vector<std::string> names;
  std::vector<bool> after_gap;
  for (const SegmentToRead& segment : cache->segments_to_read()) {
    names.push_back(segment.path.filename().string());
    after_gap.push_back(segment.after_gap);
    EXPECT_EQ(segment.good_bytes, 10u);
  }
  EXPECT_EQ(after_gap, (std::vector<bool>{false, false, true, false, false, true}));
  // The two files numbered 6 come in the order the folder lists them.
  if (names.size() == 6 && names[2] == "seg-+6.zub") std::swap(names[2], names[3]);
  EXPECT_EQ(names, (std::vector<std::string>{"seg-00000003.zub", "seg-00000004.zub", "seg-00000006.zub", "seg-+6.zub",
                                             "seg-00000007.zub", "seg-00000010.zub"}));

  // The active segment is read to its end, as far as the writer has got.
  handle_batch(*cache, std::vector<uint8_t>(100, 1));
  const std::vector<SegmentToRead> with_active = cache->segments_to_read();
  ASSERT_EQ(with_active.size(), 7u);
  EXPECT_EQ(with_active.back().path, temp.path() / "seg-00000011.zub");
  EXPECT_EQ(with_active.back().good_bytes, std::nullopt);
  EXPECT_FALSE(with_active.back().after_gap);
}

}  // namespace
}  // namespace zub::store
