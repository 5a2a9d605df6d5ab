// Parsing into chunk records: the records of a list whatever the chunking, records lying whole
// in a chunk viewing it, and nothing left pointing into a chunk once the next one is parsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/record_parser.hpp"
#include "traffic/rng.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::proto {
namespace {

using test::Bytes;

using test::kExportParsing;

struct ChunkedParse {
  std::vector<CaptureRecord> copies;  // each chunk's records, copied before the next chunk
  size_t views = 0;
  size_t owned = 0;
  size_t chunks = 0;
};

// Feeds the stream through one buffer that every chunk overwrites, as a reader of a file does,
// so a record still pointing into an earlier chunk would show that chunk's successor's bytes.
ChunkedParse parse_through_one_buffer(const Bytes& stream, const std::function<size_t()>& sizes) {
  RecordParser parser(kExportParsing);
  ChunkRecords records;
  ChunkedParse out;
  Bytes buffer;
  auto take = [&](std::span<const uint8_t> chunk) {
    for (const CaptureRecord& record : records) {
      if (record.raw().is_view()) {
        ++out.views;
        const uint8_t* begin = record.raw().data();
        EXPECT_TRUE(begin >= chunk.data() && begin + record.raw().size() <= chunk.data() + chunk.size());
      } else {
        ++out.owned;
      }
      out.copies.push_back(record);
    }
  };
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, sizes());
    buffer.assign(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    records.clear();
    parser.parse(buffer, records);
    take(buffer);
    std::fill(buffer.begin(), buffer.end(), uint8_t{0xEE});
    at += n;
    ++out.chunks;
  }
  records.clear();
  parser.finish(records);
  take({});
  return out;
}

TEST(ChunkRecords, ParsingGivesTheRecordsOfAListAndViewsTheChunk) {
  traffic::TrafficOptions clean;
  clean.seed = 31;
  for (const traffic::TrafficOptions& options : {clean, test::hostile_traffic(32)}) {
    SCOPED_TRACE(options.seed);
    traffic::TrafficGenerator generator(options);
    Bytes stream;
    generator.generate(stream, 600000);
    const test::ParseResult expected = test::parse_in_chunks(stream, 0, kExportParsing);
    ASSERT_GT(expected.records.size(), 1000u);

    traffic::Rng rng(9);
    const std::pair<const char*, std::function<size_t()>> chunkings[] = {
        {"7 bytes", [] { return size_t{7}; }},
        {"random", [&] { return size_t{1} + rng.below(3000); }},
        {"256 KiB", [] { return size_t{256 * 1024}; }},
        {"whole", [&] { return stream.size(); }},
    };
    for (const auto& [name, sizes] : chunkings) {
      SCOPED_TRACE(name);
      const ChunkedParse parsed = parse_through_one_buffer(stream, sizes);
      ASSERT_EQ(parsed.copies.size(), expected.records.size());
      EXPECT_TRUE(parsed.copies == expected.records);
      for (const CaptureRecord& copy : parsed.copies) EXPECT_FALSE(copy.raw().is_view());
    }
    // In large chunks of a clean stream only the records cut by a chunk's end are copied:
    // the pending transaction and the record completed from the carried bytes. (A hostile
    // header claiming more than the chunk holds makes the parser carry the rest of it.)
    const ChunkedParse large = parse_through_one_buffer(stream, [] { return size_t{64 * 1024}; });
    EXPECT_EQ(large.views + large.owned, expected.records.size());
    if (options.junk_rate == 0) {
      EXPECT_LE(large.owned, 2 * large.chunks);
    }
  }
}

// A transaction whose groups straddle two chunks owns its bytes, whole and in order.
TEST(ChunkRecords, TransactionCutByAChunkEndOwnsItsBytes) {
  const Bytes token = test::one_packet_group(kCodeIn, 2, 3, test::token_header(kTypeIn));
  const Bytes data = test::one_packet_group(kCodeData1, 3, 515, test::plain_header(kTypeIn));
  const Bytes ack = test::one_packet_group(kCodeAck, 4, 1, test::plain_header(kTypeIn));
  const Bytes stream = test::concat({test::sync_record(100), token, data, ack, token, data, ack});
  const test::ParseResult expected = test::parse_in_chunks(stream, 0, kExportParsing);
  ASSERT_EQ(expected.records.size(), 3u);
  const size_t sync = test::sync_record(100).size();
  struct Row {
    const char* name;
    size_t first_chunk;
  };
  const Row rows[] = {
      {"after the token", sync + token.size()},
      {"inside the data group", sync + token.size() + 100},
      {"after the data group", sync + token.size() + data.size()},
      {"after the first transaction", sync + token.size() + data.size() + ack.size()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool first = true;
    const ChunkedParse parsed = parse_through_one_buffer(stream, [&] {
      const size_t n = first ? row.first_chunk : stream.size();
      first = false;
      return n;
    });
    ASSERT_EQ(parsed.copies.size(), 3u);
    EXPECT_TRUE(parsed.copies == expected.records);
    const CaptureRecord& cut = parsed.copies[1];
    EXPECT_EQ(cut.raw().size(), token.size() + data.size() + ack.size());
    EXPECT_EQ(cut.payload(cut.transaction().packets[1])->size(), 515u);
  }
}

}  // namespace
}  // namespace zub::proto
