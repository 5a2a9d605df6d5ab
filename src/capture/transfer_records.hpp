// Where the capture reader puts each transfer's records: into the live ring, held so that the
// memory they keep alive stays close to what the ring's budget allows, and their bytes into
// the batch being made for the cache writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "proto/batch_memory.hpp"
#include "proto/record.hpp"
#include "proto/record_batch.hpp"
#include "proto/record_parser.hpp"
#include "store/cache_writer.hpp"
#include "store/live_ring.hpp"

namespace zub::capture {

// Transfers up to this size are parsed aside and their records copied into a block shared
// with the next ones: a batch of its own would set aside tens of kilobytes for a few records,
// and a board completes short transfers whenever traffic is light.
inline constexpr size_t kSmallTransferBytes = 16 * 1024;

// One per capture, on the reader's thread.
class TransferRecords {
 public:
  TransferRecords(std::shared_ptr<store::LiveRing> ring, std::shared_ptr<proto::BatchMemory> memory);

  // Parses `data` with `parser` and pushes the records to the ring, charged with the memory
  // they hold; their bytes join the cache batch.
  void take(proto::RecordParser& parser, std::span<const uint8_t> data);
  // The same for a record the parser gives up at the end (its held-back transaction).
  void take_last(proto::RecordParser& parser, proto::CaptureRecord record);

  // Bytes of the cache batch being made, and that batch (a fresh one starts).
  size_t cache_bytes() const noexcept { return cache_.size() + copied_.size(); }
  store::CacheBatch take_cache_batch();

 private:
  // A transfer's own batch, carved for it and given back what it did not need.
  void keep_large(proto::RecordBatch records);
  // The records of scratch_, copied into the shared block.
  void keep_small();
  // A fresh shared block for the records of scratch_.
  void start_shared_block();
  // The copied bytes join the cache batch as one piece, before anything behind them.
  void seal_copied();

  const std::shared_ptr<store::LiveRing> ring_;
  const std::shared_ptr<proto::BatchMemory> memory_;
  proto::RecordBatch scratch_;                  // small transfers are parsed here
  std::shared_ptr<proto::RecordBatch> shared_;  // the block small transfers' records go to
  size_t shared_pushed_ = 0;                    // its records already in the ring
  store::CacheBatch cache_;
  std::vector<uint8_t> copied_;  // bytes of small transfers, not in cache_ yet
  size_t last_count_ = 0;        // records of the previous large transfer
  size_t last_bytes_ = 0;        // and its size
};

}  // namespace zub::capture
