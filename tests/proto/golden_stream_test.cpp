// Golden streams: hand-made record streams parse to the JSON lines written beside them, however
// the bytes are cut into chunks, and every byte is either a record's or skipped as junk.
#include <gtest/gtest.h>

#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "parse_helpers.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "support/golden_streams.hpp"

namespace zub::proto {
namespace {

// The parser as the export sets it up, and the export's default payload cut: the golden lines
// are the export's lines.
using test::kExportParsing;
constexpr size_t kMaxData = 256;

struct GoldenParse {
  std::string lines;         // one JSON line per record, numbered from 1 as an export numbers them
  std::vector<uint8_t> raw;  // the records' bytes back to back
  ParserStats stats;
  size_t carried = 0;
};

// Parses `stream` cut at `cuts` (ascending offsets). Records are rendered as each call returns
// them, before the chunk they may view is gone.
template <typename Out>
GoldenParse parse_cut(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts) {
  RecordParser parser(kExportParsing);
  GoldenParse parsed;
  uint64_t seq = 0;
  Out records;
  auto take = [&] {
    for (const CaptureRecord& record : records) {
      append_record_json(parsed.lines, record, kMaxData, ++seq);
      parsed.lines += '\n';
      parsed.raw.insert(parsed.raw.end(), record.raw().begin(), record.raw().end());
    }
    records.clear();
  };
  size_t from = 0;
  std::vector<uint8_t> chunk;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : stream.size();
    chunk.assign(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to));
    parser.parse(std::span<const uint8_t>(chunk), records);
    take();
    from = to;
  }
  parser.finish(records);
  take();
  parsed.stats = parser.stats();
  parsed.carried = parser.carried_bytes();
  return parsed;
}

struct Chunking {
  std::string name;
  std::vector<size_t> cuts;
};

// Whole, byte by byte, and cut in two at every offset (so inside every record and every field).
std::vector<Chunking> chunkings(size_t size) {
  std::vector<Chunking> out;
  out.push_back({"whole", {}});
  Chunking bytes{"byte by byte", std::vector<size_t>(size > 0 ? size - 1 : 0)};
  std::iota(bytes.cuts.begin(), bytes.cuts.end(), size_t{1});
  out.push_back(bytes);
  for (size_t cut = 1; cut < size; ++cut) out.push_back({"cut at " + std::to_string(cut), {cut}});
  return out;
}

TEST(GoldenStreamTest, EachStreamGivesItsJsonLinesInEveryChunking) {
  const std::vector<test::GoldenStream> goldens = test::golden_streams();
  ASSERT_GE(goldens.size(), 6u);
  for (const test::GoldenStream& golden : goldens) {
    SCOPED_TRACE(golden.name);
    ASSERT_FALSE(golden.records.empty());
    for (const Chunking& chunking : chunkings(golden.bytes.size())) {
      SCOPED_TRACE(chunking.name);
      const GoldenParse listed = parse_cut<std::vector<CaptureRecord>>(golden.bytes, chunking.cuts);
      ASSERT_EQ(listed.lines, golden.records);
      // Records viewing the chunk they lie in, as the export reads them, give the same.
      const GoldenParse viewed = parse_cut<ChunkRecords>(golden.bytes, chunking.cuts);
      ASSERT_EQ(viewed.lines, golden.records);
      ASSERT_EQ(viewed.raw, listed.raw);

      // Junk, where a case has it, comes before its records: what was not skipped is the
      // records' bytes, in order.
      EXPECT_EQ(listed.carried, 0u);
      EXPECT_EQ(listed.stats.bytes_in, golden.bytes.size());
      ASSERT_LE(listed.stats.junk_bytes, golden.bytes.size());
      const std::vector<uint8_t> kept(golden.bytes.begin() + static_cast<std::ptrdiff_t>(listed.stats.junk_bytes),
                                      golden.bytes.end());
      ASSERT_EQ(listed.raw, kept);
    }
  }
}

}  // namespace
}  // namespace zub::proto
