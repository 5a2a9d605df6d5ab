// Large transfers in batches of their own, small ones copied into shared blocks.
#include "capture/transfer_records.hpp"

#include <algorithm>
#include <utility>

namespace zub::capture {

namespace {

// Room in a transfer's record bytes beyond the transfer for a record carried into it and a
// merged transaction completed in it; more only costs one further block.
constexpr size_t kCarriedBytesReserve = 16 * 1024;
// A shared block: records and bytes of many small transfers, carved once and charged whole,
// with room for at most this many records and bytes.
constexpr size_t kSharedBlockRecords = 2048;
constexpr size_t kSharedBlockBytes = 128 * 1024;
// What a batch of its own costs besides its records and bytes: the batch, its shared owner,
// its lists of blocks and chunks and its piece of a cache batch.
constexpr uint64_t kBatchOverheadBytes = 256;

// `count` and an eighth more, so that a shape that varies a little still fills the room.
size_t with_margin(size_t count) { return count + count / 8 + 16; }

}  // namespace

TransferRecords::TransferRecords(std::shared_ptr<store::LiveRing> ring, std::shared_ptr<proto::BatchMemory> memory)
    : ring_(std::move(ring)), memory_(std::move(memory)), scratch_(256, kSmallTransferBytes + kCarriedBytesReserve) {}

void TransferRecords::take(proto::RecordParser& parser, std::span<const uint8_t> data) {
  if (data.size() <= kSmallTransferBytes) {
    scratch_.clear();
    parser.parse(data, scratch_);
    keep_small();
    return;
  }
  // Sized after the previous transfer's records per byte, so that it rarely grows while the
  // parser fills it; what it did not need goes back.
  size_t estimate = last_bytes_ == 0 ? 0 : last_count_ * data.size() / last_bytes_;
  estimate += estimate / 8 + 16;
  proto::RecordBatch records(estimate, data.size() + kCarriedBytesReserve, memory_);
  parser.parse(data, records);
  last_count_ = records.size();
  last_bytes_ = data.size();
  keep_large(std::move(records));
}

void TransferRecords::take_last(proto::RecordParser& parser, proto::CaptureRecord record) {
  scratch_.clear();
  parser.emit_record(std::move(record), scratch_);
  keep_small();
}

store::CacheBatch TransferRecords::take_cache_batch() {
  seal_copied();
  return std::exchange(cache_, store::CacheBatch{});
}

void TransferRecords::keep_large(proto::RecordBatch records) {
  records.give_back_unused(*memory_);
  if (records.empty()) return;
  seal_copied();
  auto shared = std::make_shared<const proto::RecordBatch>(std::move(records));
  // The stored bytes are the records' raw bytes end to end; the cache batch shares them.
  shared->for_each_piece([&](std::span<const uint8_t> piece) { cache_.append(piece, shared); });
  const uint64_t held = shared->memory_bytes() + kBatchOverheadBytes;
  ring_->push_batch(std::move(shared), 0, held);
}

void TransferRecords::keep_small() {
  if (scratch_.empty()) return;
  // The cache gets copies, so that a batch waiting for the writer holds no records.
  scratch_.for_each_piece([&](std::span<const uint8_t> piece) { copied_.insert(copied_.end(), piece.begin(), piece.end()); });
  if (scratch_.size() > kSharedBlockRecords || scratch_.stored_bytes() > kSharedBlockBytes) {
    // More than a shared block takes: a batch of its own, as parsed.
    auto own = std::make_shared<const proto::RecordBatch>(
        std::exchange(scratch_, proto::RecordBatch(256, kSmallTransferBytes + kCarriedBytesReserve)));
    const uint64_t own_held = own->memory_bytes() + kBatchOverheadBytes;
    ring_->push_batch(std::move(own), 0, own_held);
    return;
  }
  // A block is charged all it sets aside, with the first records it takes: the ring keeps
  // its room within the budget whether the records fill it or not.
  uint64_t held = 0;
  if (!shared_ || !shared_->append_copies(scratch_.records())) {
    start_shared_block();
    shared_->append_copies(scratch_.records());  // fits a fresh block
    held = shared_->memory_bytes() + kBatchOverheadBytes;
  }
  // The block's earlier records stay where they are, so the ring and its readers may hold them.
  ring_->push_batch(shared_, shared_pushed_, held);
  shared_pushed_ = shared_->size();
}

void TransferRecords::start_shared_block() {
  // Sized after the records per byte of the last block and the transfer at hand, so that
  // neither room stays empty while the other fills, and at least for the transfer at hand.
  size_t records = scratch_.size();
  size_t bytes = scratch_.stored_bytes();
  if (shared_) {
    records += shared_->size();
    bytes += shared_->stored_bytes();
  }
  size_t room_records = kSharedBlockRecords;
  if (bytes != 0) room_records = std::min(room_records, with_margin(records * kSharedBlockBytes / bytes));
  room_records = std::max(room_records, scratch_.size());
  const size_t room_bytes =
      std::max(std::min(kSharedBlockBytes, with_margin(bytes * room_records / records)), scratch_.stored_bytes());
  shared_ = std::make_shared<proto::RecordBatch>(room_records, room_bytes, memory_);
  shared_pushed_ = 0;
}

void TransferRecords::seal_copied() {
  if (copied_.empty()) return;
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(copied_));
  copied_.clear();
  cache_.append(*owned, owned);
}

}  // namespace zub::capture
