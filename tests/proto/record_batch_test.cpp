// Parsing into record batches: the same records as into a list, whatever the chunking, each
// batch's stored bytes exactly its records' bytes, and copies that outlive their batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/record_batch.hpp"
#include "proto/record_parser.hpp"
#include "traffic/rng.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::proto {
namespace {

using test::Bytes;

constexpr ParserOptions kLive{.keep_payload = true, .require_sync = true, .synced = false};

// The stream in chunks of `sizes()` bytes, one batch per chunk and one for the held-back end;
// each batch sized for its chunk, or left at its default size.
template <typename Sizes>
std::vector<RecordBatch> parse_into_batches(const Bytes& stream, ParserOptions options, Sizes sizes,
                                            bool sized = true) {
  RecordParser parser(options);
  std::vector<RecordBatch> batches;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min(stream.size() - at, sizes());
    batches.emplace_back(0, sized ? n : 0);
    parser.parse(std::span<const uint8_t>(stream.data() + at, n), batches.back());
    at += n;
  }
  batches.emplace_back();
  if (std::optional<CaptureRecord> pending = parser.take_pending()) parser.emit_record(std::move(*pending), batches.back());
  return batches;
}

void expect_stored_bytes_are_the_records(const RecordBatch& batch) {
  Bytes stored;
  batch.for_each_piece([&](std::span<const uint8_t> piece) { stored.insert(stored.end(), piece.begin(), piece.end()); });
  Bytes raw;
  for (const CaptureRecord& record : batch) {
    EXPECT_TRUE(record.raw().is_view());
    raw.insert(raw.end(), record.raw().begin(), record.raw().end());
  }
  EXPECT_EQ(stored, raw);
  EXPECT_EQ(batch.stored_bytes(), raw.size());
}

TEST(RecordBatch, ParsingIntoBatchesGivesTheRecordsOfAList) {
  traffic::TrafficOptions clean;
  clean.seed = 21;
  traffic::TrafficOptions hostile = clean;
  hostile.seed = 22;
  hostile.junk_rate = 600;
  hostile.truncate_rate = 300;
  hostile.oversize_rate = 300;
  hostile.random_rate = 300;
  for (const traffic::TrafficOptions& options : {clean, hostile}) {
    SCOPED_TRACE(options.seed);
    traffic::TrafficGenerator generator(options);
    Bytes stream;
    generator.generate(stream, 300000);
    const test::ParseResult expected = test::parse_in_chunks(stream, 0, kLive);
    ASSERT_GT(expected.records.size(), 100u);

    traffic::Rng rng(5);
    struct Chunking {
      const char* name;
      std::function<size_t()> sizes;
    };
    const Chunking chunkings[] = {
        {"7 bytes", [] { return size_t{7}; }},
        {"random", [&] { return size_t{1} + rng.below(3000); }},
        {"256 KiB", [] { return size_t{256 * 1024}; }},
    };
    for (const Chunking& chunking : chunkings) {
      SCOPED_TRACE(chunking.name);
      const std::vector<RecordBatch> batches = parse_into_batches(stream, kLive, chunking.sizes);
      std::vector<CaptureRecord> records;
      for (const RecordBatch& batch : batches) {
        expect_stored_bytes_are_the_records(batch);
        records.insert(records.end(), batch.begin(), batch.end());
      }
      ASSERT_EQ(records.size(), expected.records.size());
      EXPECT_TRUE(records == expected.records);
    }
  }
}

// A transaction that outgrows the batch's block while its groups arrive moves to a block of
// its own; one cut by the end of a chunk continues in the next batch.
TEST(RecordBatch, TransactionsOutgrowingABlockOrAChunkKeepTheirBytes) {
  Bytes stream = test::concat({test::sync_record(100), test::sync_record(200), test::sync_record(300)});
  // Small records up to a little below the first block's 64 KiB, then a large IN transaction.
  while (stream.size() < 64 * 1024 - 100) {
    const Bytes sof = test::one_packet_group(kCodeSof, 1, 3, test::plain_header(kTypeSof));
    stream.insert(stream.end(), sof.begin(), sof.end());
  }
  const Bytes token = test::one_packet_group(kCodeIn, 2, 3, test::token_header(kTypeIn));
  const Bytes data = test::one_packet_group(kCodeData1, 3, 1027, test::plain_header(kTypeIn));
  const Bytes ack = test::one_packet_group(kCodeAck, 4, 1, test::plain_header(kTypeIn));
  for (int i = 0; i < 3; ++i) stream = test::concat({stream, token, data, ack});
  // A group of five packets, whose list does not fit the record (the batch must free it).
  const uint8_t sof_bytes[3] = {0xA5, 0x01, 0x02};
  std::vector<traffic::PacketPlan> five(5, traffic::PacketPlan{kCodeSof, 9, sof_bytes});
  traffic::append_group(stream, test::plain_header(kTypeSof), five);
  stream = test::concat({stream, token, data, ack});

  const test::ParseResult expected = test::parse_in_chunks(stream, 0, kLive);
  for (size_t chunk : {size_t{64 * 1024}, size_t{64 * 1024 + 30}, stream.size()}) {
    SCOPED_TRACE(chunk);
    std::vector<CaptureRecord> copies;
    {
      const std::vector<RecordBatch> batches = parse_into_batches(stream, kLive, [&] { return chunk; }, false);
      for (const RecordBatch& batch : batches) {
        expect_stored_bytes_are_the_records(batch);
        copies.insert(copies.end(), batch.begin(), batch.end());
      }
    }
    // The copies own their bytes: the batches are gone.
    for (const CaptureRecord& copy : copies) EXPECT_FALSE(copy.raw().is_view());
    ASSERT_EQ(copies.size(), expected.records.size());
    EXPECT_TRUE(copies == expected.records);
    const auto large = std::find_if(copies.begin(), copies.end(), [](const CaptureRecord& r) {
      return r.is_transaction() && r.transaction().packets.size() == 5;
    });
    EXPECT_NE(large, copies.end());
    const CaptureRecord& last = copies.back();
    ASSERT_TRUE(last.is_transaction());
    ASSERT_EQ(last.transaction().packets.size(), 3u);
    EXPECT_EQ(last.raw().size(), token.size() + data.size() + ack.size());
    EXPECT_EQ(last.payload(last.transaction().packets[1])->size(), 1027u);
  }
}

// Copies go behind the records already there, which stay where they are; what does not fit
// the room is refused whole.
TEST(RecordBatch, CopiesAppendOnlyWhenTheyFitWithoutMovingAnything) {
  const std::vector<uint8_t> large_raw(10'000, 0x5A);
  const std::vector<uint8_t> small_raw(16, 0x33);
  const std::vector<CaptureRecord> large(7, CaptureRecord(UnknownRecord{}, std::span<const uint8_t>(large_raw)));
  const std::vector<CaptureRecord> small(30, CaptureRecord(SyncEvent{}, std::span<const uint8_t>(small_raw)));
  const std::span<const CaptureRecord> large_span(large);
  const std::span<const CaptureRecord> small_span(small);

  auto memory = BatchMemory::create();
  RecordBatch block(32, 0, memory);  // 32 records, 64 KiB of bytes
  struct Case {
    const char* name;
    std::span<const CaptureRecord> records;
    bool fits;
  };
  const Case cases[] = {
      {"three of 10,000 bytes", large_span.first(3), true},
      {"four more pass the 64 KiB", large_span.first(4), false},
      {"three more stay within", large_span.first(3), true},
      {"more records than there is room for", small_span.first(27), false},
      {"the records that fit", small_span.first(26), true},
      {"nothing", small_span.first(0), true},
      {"one more record", small_span.first(1), false},
  };
  std::vector<CaptureRecord> expected;
  const CaptureRecord* first = nullptr;
  const uint8_t* first_bytes = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(block.append_copies(c.records), c.fits);
    if (c.fits) expected.insert(expected.end(), c.records.begin(), c.records.end());
    ASSERT_EQ(block.size(), expected.size());
    if (first == nullptr) {
      first = block.begin();
      first_bytes = first->raw().data();
    }
    EXPECT_EQ(block.begin(), first);
    EXPECT_EQ(first->raw().data(), first_bytes);
  }
  EXPECT_TRUE(std::equal(block.begin(), block.end(), expected.begin(), expected.end()));
  expect_stored_bytes_are_the_records(block);
  for (const CaptureRecord& record : block) EXPECT_TRUE(record.raw().is_view()) << "bytes in the batch";
}

// A batch carved for more records than it got gives the room back, so the next carve starts
// right behind its records; a cleared batch takes new records into the same room.
TEST(RecordBatch, UnusedRoomGoesBackAndAClearedBatchIsReused) {
  const Bytes stream = test::concat({test::sync_record(100), test::sync_record(200), test::sync_record(300),
                                     test::sync_record(400), test::sync_record(500)});
  auto memory = BatchMemory::create();
  RecordBatch batch(1000, 4096, memory);
  RecordParser parser({.keep_payload = true, .require_sync = false, .synced = true});
  parser.parse(stream, batch);
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch.memory_bytes(), 1000 * sizeof(CaptureRecord) + 64 * 1024) << "a block is at least 64 KiB";
  batch.give_back_unused(*memory);
  EXPECT_EQ(batch.memory_bytes(), 5 * sizeof(CaptureRecord) + 64 * 1024);
  const BatchMemory::Piece next = memory->carve(1);
  EXPECT_EQ(static_cast<const void*>(batch.end()), next.data);
  const std::vector<CaptureRecord> before(batch.begin(), batch.end());

  RecordBatch scratch(8, 64);
  ASSERT_TRUE(scratch.append_copies(before));
  const CaptureRecord* room = scratch.begin();
  scratch.clear();
  EXPECT_TRUE(scratch.empty());
  EXPECT_EQ(scratch.stored_bytes(), 0u);
  parser.parse(stream, scratch);
  EXPECT_EQ(scratch.begin(), room) << "the same room";
  EXPECT_TRUE(std::equal(scratch.begin(), scratch.end(), before.begin(), before.end()));
}

}  // namespace
}  // namespace zub::proto
