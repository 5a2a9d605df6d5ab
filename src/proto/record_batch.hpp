// Records parsed from one stretch of the stream, kept with the bytes they came from. The live
// path holds records by the hundred thousand: with their bytes in a few large blocks owned by
// the batch rather than one allocation each, a batch is built and freed in a handful of
// allocations. Records read through the batch are const; a copy taken out owns its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "proto/batch_memory.hpp"
#include "proto/record.hpp"

namespace zub::proto {

class RecordBatch {
 public:
  RecordBatch() = default;
  // Room for about `records` records and `bytes` of their stream bytes up front, carved from
  // `memory` when given (the live path), else from the heap. The records come last, so that
  // give_back_unused can return what they did not need.
  RecordBatch(size_t records, size_t bytes, const std::shared_ptr<BatchMemory>& memory = nullptr);
  RecordBatch(RecordBatch&& other) noexcept { take(other); }
  RecordBatch& operator=(RecordBatch&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  RecordBatch(const RecordBatch&) = delete;
  RecordBatch& operator=(const RecordBatch&) = delete;
  ~RecordBatch() { release(); }

  std::span<const CaptureRecord> records() const noexcept { return {records_, size_}; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const CaptureRecord* begin() const noexcept { return records_; }
  const CaptureRecord* end() const noexcept { return records_ + size_; }

  // Appends a record of body `body` whose bytes `raw` are copied into the batch; `fill`
  // completes it in place first. Records are not changed once appended.
  template <typename T, typename Fill = void (*)(CaptureRecord&)>
  const CaptureRecord& emplace_back(T body, std::span<const uint8_t> raw, Fill fill = [](CaptureRecord&) {}) {
    return construct(fill, std::move(body), RawBytes::view(store(raw)));
  }
  // Appends a record, moving its bytes into the batch.
  const CaptureRecord& push_back(CaptureRecord&& record);

  // Appends copies of `records` with their bytes when all of them fit the room there is (the
  // records' and the current block's) without moving anything already stored; false, and
  // nothing added, otherwise. So a batch whose records others already read can take more:
  // theirs never move or change.
  bool append_copies(std::span<const CaptureRecord> records);

  // Forgets every record and byte, keeping the room for the next ones.
  void clear() noexcept;

  // Returns to `memory`, which the batch was carved from, the room its records did not need,
  // when nothing was carved after them. Call once the batch is complete.
  void give_back_unused(BatchMemory& memory) noexcept;

  // What the batch holds for its records and bytes: carved or allocated, used or not.
  size_t memory_bytes() const noexcept;

  const CaptureRecord& back() const noexcept { return records_[size_ - 1]; }

  // A record assembled from consecutive pieces of the stream (a transaction's groups) keeps
  // its bytes here while it grows: `open` stores the first piece, `extend` adds the next one
  // behind it in place, `push_open` appends the finished record viewing them, and
  // `drop_open` forgets them when the record moves on to another batch. Nothing else may be
  // stored while a record is open.
  std::span<const uint8_t> open(std::span<const uint8_t> bytes) { return store(bytes); }
  std::span<const uint8_t> extend(std::span<const uint8_t> opened, std::span<const uint8_t> more);
  // Requires: `record` views the bytes `open` and `extend` returned last.
  const CaptureRecord& push_open(CaptureRecord&& record) { return add(std::move(record)); }
  void drop_open(std::span<const uint8_t> opened) noexcept { blocks_.back().used -= opened.size(); }

  // The stored bytes: every record's raw bytes, end to end in record order, as a few
  // contiguous pieces.
  template <typename Piece>
  void for_each_piece(Piece&& piece) const {
    for (const Block& block : blocks_) {
      if (block.used != 0) piece(std::span<const uint8_t>(block.data, block.used));
    }
  }
  // Total size of the stored bytes.
  size_t stored_bytes() const noexcept;

 private:
  struct Block {
    uint8_t* data = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    std::unique_ptr<uint8_t[]> owned;  // none when carved from a chunk
  };
  Block heap_block(size_t capacity);

  // Copies `bytes` behind the last stored ones; the copy never moves.
  std::span<const uint8_t> store(std::span<const uint8_t> bytes);

  const CaptureRecord& add(CaptureRecord&& record) {
    return construct([](CaptureRecord&) {}, std::move(record));
  }
  // Builds the next record in place from `args`, lets `fill` complete it, and notes whether
  // it holds memory of its own.
  template <typename Fill, typename... Args>
  const CaptureRecord& construct(Fill&& fill, Args&&... args) {
    if (size_ == capacity_) grow();
    CaptureRecord* added = new (records_ + size_) CaptureRecord(std::forward<Args>(args)...);
    ++size_;
    fill(*added);
    records_on_heap_ = records_on_heap_ || added->on_heap();
    return *added;
  }
  void grow();
  void take(RecordBatch& other) noexcept;
  void release() noexcept;

  // Records are built in place in raw storage. Freeing a batch is most of what evicting old
  // records from the live ring costs, and visiting every record there, long gone from the
  // caches, only to find nothing to free is the larger part of it: the records are destroyed
  // one by one only when one of them holds memory of its own.
  CaptureRecord* records_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool records_on_heap_ = false;
  bool records_carved_ = false;  // records_ lies in a chunk, not on the heap
  // The room carved for records, kept also after they moved to the heap.
  void* records_carve_ = nullptr;
  size_t records_carve_bytes_ = 0;
  std::vector<std::shared_ptr<const void>> chunks_;  // the chunks carved for this batch
  std::vector<Block> blocks_;
  size_t block_bytes_ = kDefaultBlockBytes;  // size of a new block

  static constexpr size_t kDefaultBlockBytes = 64 * 1024;
};

}  // namespace zub::proto
