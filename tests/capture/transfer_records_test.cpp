// Where the reader's records go: the memory a steady stream of one transfer shape holds,
// against the live ring's budget.
#include "capture/transfer_records.hpp"

#include <gtest/gtest.h>

#include "capture/capture_reader.hpp"
#include "proto/record_parser.hpp"
#include "traffic/encoder.hpp"

namespace zub::capture {
namespace {

// Small transfers share blocks whose room lies idle where a shape uses less of it: whatever
// the shape, the memory the records hold stays within the ring's budget, but for the chunks
// being carved and freed and a quarter for what the budget does not see.
TEST(TransferRecords, HeldMemoryStaysWithinTheRingBudgetAtEveryShape) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kRingBytes = 64 * kMiB;
  struct Shape {
    const char* name;
    size_t records;       // per transfer
    size_t record_bytes;  // each
  };
  const Shape shapes[] = {
      {"4 records of 4 KiB per 16 KiB transfer", 4, 4096},
      {"30 records of 540 bytes (high-speed bulk)", 30, 540},
      {"1,024 records of 16 bytes", 1024, 16},
  };
  for (const Shape& row : shapes) {
    SCOPED_TRACE(row.name);
    traffic::Bytes transfer;
    const traffic::Bytes body(row.record_bytes - 6, 0x5A);
    for (size_t i = 0; i < row.records; ++i) {
      traffic::append_raw_record(transfer, 0x50, static_cast<uint32_t>(i), body);
    }
    ASSERT_EQ(transfer.size(), row.records * row.record_bytes);
    ASSERT_LE(transfer.size(), kSmallTransferBytes);

    auto ring = std::make_shared<store::LiveRing>(kRingBytes);
    auto memory = proto::BatchMemory::create();
    TransferRecords records(ring, memory);
    proto::RecordParser parser({.keep_payload = true});
    // Until the ring, once full, has turned over: each block it held has gone and been
    // replaced, and the memory it holds goes no higher.
    store::RingStatus status = ring->ring_status();
    while (status.evicted < status.count || status.count == 0) {
      records.take(parser, transfer);
      if (records.cache_bytes() >= kCacheBatchBytes) (void)records.take_cache_batch();  // as the reader hands it over
      status = ring->ring_status();
    }
    const size_t held = memory->peak_held_bytes();
    EXPECT_LE(held, kRingBytes + kRingBytes / 4 + 2 * proto::BatchMemory::kChunkBytes)
        << held / kMiB << " MiB held, " << status.count << " records in the ring";
  }
}

}  // namespace
}  // namespace zub::capture
