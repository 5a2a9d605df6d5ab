// JSON-lines export of the golden record streams: each stream laid in the cache as segment
// files gives, byte for byte, the lines written beside it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/cache_test_support.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "store/segment_file.hpp"
#include "support/golden_streams.hpp"
#include "support/temp_dir.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;

void write_segment(const fs::path& dir, uint64_t seq, const std::vector<uint8_t>& stream, size_t from, size_t to) {
  std::ofstream out(dir / segment_file_name(SegmentNo{seq}), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(stream.data() + from), static_cast<std::streamsize>(to - from));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every record with its default payload cut (the goldens' payloads are shorter), no filter,
// no start time and no IO window: the lines are the JSON view's, numbered by "seq".
TEST(ExportGoldenTest, JsonLinesAreTheGoldenLinesByteForByte) {
  const std::vector<zub::test::GoldenStream> goldens = zub::test::golden_streams();
  ASSERT_GE(goldens.size(), 6u);
  for (const zub::test::GoldenStream& golden : goldens) {
    // In one segment, and in two cut in the middle, so a record spans the files.
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(golden.name + (cut ? ", two segments" : ", one segment"));
      zub::test::TempDir temp;
      const fs::path cache_dir = temp.path() / "cache";
      fs::create_directories(cache_dir);
      const size_t middle = cut ? golden.bytes.size() / 2 : golden.bytes.size();
      write_segment(cache_dir, 1, golden.bytes, 0, middle);
      if (cut) write_segment(cache_dir, 2, golden.bytes, middle, golden.bytes.size());
      config::CacheConfig config;
      config.quota_bytes = 64 * test::kMiB;
      config.segment_bytes = 4 * test::kMiB;
      const std::shared_ptr<Cache> cache = open_cache(cache_dir, config);
      ASSERT_EQ(cache->segment_paths().size(), cut ? 2u : 1u);

      ExportRequest request;
      request.format = "jsonl";
      request.include_events = true;
      request.dest = (temp.path() / "out.jsonl").string();
      const nlohmann::json reply = export_cache(*cache, config::CaptureConfig{}, request, ExportFormat::JsonLines);

      const std::string written = read_text(temp.path() / "out.jsonl");
      EXPECT_EQ(written, golden.records);
      EXPECT_EQ(reply["records"], std::count(golden.records.begin(), golden.records.end(), '\n'));
      EXPECT_EQ(reply["bytes"], golden.records.size());
    }
  }
}

}  // namespace
}  // namespace zub::store
