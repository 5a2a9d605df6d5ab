// Batch memory: pieces carved from shared chunks, chunks reused once no batch holds them, and
// batches that outlive their carver or do not fit a chunk.
#include "proto/batch_memory.hpp"

#include <gtest/gtest.h>

#include "parse_helpers.hpp"
#include "proto/record_batch.hpp"
#include "proto/record_parser.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::proto {
namespace {

TEST(BatchMemory, PiecesShareAChunkUntilItIsFullAndFreedChunksComeBack) {
  auto memory = BatchMemory::create();
  BatchMemory::Piece a = memory->carve(100);
  BatchMemory::Piece b = memory->carve(1);
  ASSERT_NE(a.data, nullptr);
  EXPECT_EQ(a.chunk, b.chunk);
  EXPECT_EQ(static_cast<uint8_t*>(b.data) - static_cast<uint8_t*>(a.data), 112) << "aligned for any object";
  BatchMemory::Piece c = memory->carve(BatchMemory::kChunkBytes);
  EXPECT_NE(c.chunk, a.chunk) << "a piece that does not fit starts a new chunk";
  const void* first_chunk = a.data;
  a = {};
  b = {};
  BatchMemory::Piece d = memory->carve(BatchMemory::kChunkBytes);  // the next chunk: the idle one again
  EXPECT_EQ(d.data, first_chunk);
  EXPECT_EQ(memory->carve(BatchMemory::kChunkBytes + 1).data, nullptr);
  EXPECT_EQ(memory->held_bytes(), 2 * BatchMemory::kChunkBytes) << "the chunks of c and d";
  EXPECT_EQ(memory->peak_held_bytes(), 2 * BatchMemory::kChunkBytes);
}

// The unused end of the last piece goes to the next one; an earlier piece keeps its room.
TEST(BatchMemory, OnlyTheLastPieceGivesBackItsEnd) {
  auto memory = BatchMemory::create();
  BatchMemory::Piece a = memory->carve(1000);
  BatchMemory::Piece b = memory->carve(1000);
  EXPECT_FALSE(memory->shrink(a.data, 1000, 10)) << "b lies behind it";
  EXPECT_FALSE(memory->shrink(b.data, 1000, 1001));
  EXPECT_TRUE(memory->shrink(b.data, 1000, 20));
  BatchMemory::Piece c = memory->carve(1);
  EXPECT_EQ(static_cast<uint8_t*>(c.data) - static_cast<uint8_t*>(b.data), 32);
  EXPECT_TRUE(memory->shrink(c.data, 1, 0));
  EXPECT_EQ(memory->carve(1).data, c.data) << "all of it came back";
}

// Idle chunks beyond the few kept go back to the system, and the count follows.
TEST(BatchMemory, HeldBytesCountChunksUntilTheyAreFreed) {
  auto memory = BatchMemory::create();
  constexpr size_t kChunks = BatchMemory::kKeptChunks + 3;
  std::vector<BatchMemory::Piece> pieces;
  for (size_t i = 0; i < kChunks; ++i) pieces.push_back(memory->carve(BatchMemory::kChunkBytes));
  EXPECT_EQ(memory->held_bytes(), kChunks * BatchMemory::kChunkBytes);
  pieces.clear();
  // The carver still holds the last chunk; of the others only the kept ones stay.
  EXPECT_EQ(memory->held_bytes(), (BatchMemory::kKeptChunks + 1) * BatchMemory::kChunkBytes);
  EXPECT_EQ(memory->peak_held_bytes(), kChunks * BatchMemory::kChunkBytes);
}

// Batches carved from memory hold the same records as batches on the heap, also when one is
// too large for a chunk, and stay valid after the carver is gone.
TEST(BatchMemory, CarvedBatchesOutliveTheirCarver) {
  traffic::TrafficOptions options;
  options.seed = 31;
  traffic::TrafficGenerator generator(options);
  test::Bytes stream;
  generator.generate(stream, 3 * BatchMemory::kChunkBytes);
  const ParserOptions live{.keep_payload = true, .require_sync = true, .synced = false};
  const test::ParseResult expected = test::parse_in_chunks(stream, 0, live, /*finish=*/false);

  std::vector<RecordBatch> batches;
  {
    auto memory = BatchMemory::create();
    RecordParser parser(live);
    // Transfer-sized chunks, then one larger than a chunk of memory.
    const size_t sizes[] = {256 * 1024, 256 * 1024, BatchMemory::kChunkBytes + 4096};
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
      const size_t n = std::min(stream.size() - at, sizes[std::min<size_t>(i, 2)]);
      batches.emplace_back(n / 100, n, memory);
      parser.parse(std::span<const uint8_t>(stream.data() + at, n), batches.back());
      at += n;
    }
  }
  std::vector<CaptureRecord> records;
  for (const RecordBatch& batch : batches) records.insert(records.end(), batch.begin(), batch.end());
  ASSERT_EQ(records.size(), expected.records.size());
  EXPECT_TRUE(records == expected.records);
}

}  // namespace
}  // namespace zub::proto
