// A list of records and the blocks holding their bytes.
#include "proto/record_batch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zub::proto {

namespace {

constexpr size_t kMinRecords = 64;

CaptureRecord* allocate_records(size_t count) { return std::allocator<CaptureRecord>().allocate(count); }

void free_records(CaptureRecord* records, size_t capacity) noexcept {
  if (records != nullptr) std::allocator<CaptureRecord>().deallocate(records, capacity);
}

}  // namespace

RecordBatch::RecordBatch(size_t records, size_t bytes, const std::shared_ptr<BatchMemory>& memory)
    : block_bytes_(std::max(bytes, kDefaultBlockBytes)) {
  if (memory) {
    // Both carved up front, so one batch's memory lies together; the records last, where
    // the room they did not need can go back.
    BatchMemory::Piece for_bytes = memory->carve(block_bytes_);
    BatchMemory::Piece for_records = memory->carve(std::max<size_t>(records, 1) * sizeof(CaptureRecord));
    if (for_bytes.data != nullptr) {
      blocks_.push_back(Block{static_cast<uint8_t*>(for_bytes.data), 0, block_bytes_, nullptr});
      block_bytes_ = kDefaultBlockBytes;
      chunks_.push_back(std::move(for_bytes.chunk));
    }
    if (for_records.data != nullptr) {
      records_ = static_cast<CaptureRecord*>(for_records.data);
      capacity_ = std::max<size_t>(records, 1);
      records_carved_ = true;
      records_carve_ = for_records.data;
      records_carve_bytes_ = capacity_ * sizeof(CaptureRecord);
      if (chunks_.empty() || chunks_.back() != for_records.chunk) chunks_.push_back(std::move(for_records.chunk));
      return;
    }
  }
  if (records != 0) {
    records_ = allocate_records(records);
    capacity_ = records;
  }
}

RecordBatch::Block RecordBatch::heap_block(size_t capacity) {
  auto owned = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  uint8_t* data = owned.get();
  return Block{data, 0, capacity, std::move(owned)};
}

void RecordBatch::grow() {
  const size_t capacity = std::max(kMinRecords, capacity_ * 2);
  CaptureRecord* grown = allocate_records(capacity);
  for (size_t i = 0; i < size_; ++i) {
    new (grown + i) CaptureRecord(std::move(records_[i]));
    records_[i].~CaptureRecord();
  }
  if (!records_carved_) free_records(records_, capacity_);
  records_ = grown;
  capacity_ = capacity;
  records_carved_ = false;
}

void RecordBatch::take(RecordBatch& other) noexcept {
  records_ = std::exchange(other.records_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  records_on_heap_ = std::exchange(other.records_on_heap_, false);
  records_carved_ = std::exchange(other.records_carved_, false);
  records_carve_ = std::exchange(other.records_carve_, nullptr);
  records_carve_bytes_ = std::exchange(other.records_carve_bytes_, 0);
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  chunks_ = std::move(other.chunks_);
  other.chunks_.clear();
  block_bytes_ = other.block_bytes_;
}

void RecordBatch::release() noexcept {
  // A record that holds no memory of its own has nothing for its destructor to do.
  if (records_on_heap_) {
    for (size_t i = 0; i < size_; ++i) records_[i].~CaptureRecord();
  }
  if (!records_carved_) free_records(records_, capacity_);
  records_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  records_on_heap_ = false;
  records_carved_ = false;
  records_carve_ = nullptr;
  records_carve_bytes_ = 0;
  blocks_.clear();
  chunks_.clear();  // last: the records and bytes may lie in these chunks
}

bool RecordBatch::append_copies(std::span<const CaptureRecord> records) {
  if (records.size() > capacity_ - size_) return false;
  size_t bytes = 0;
  for (const CaptureRecord& record : records) bytes += record.raw().size();
  // A first block is made for them; a further one would hold bytes beyond the room there is.
  if (!blocks_.empty() && blocks_.back().capacity - blocks_.back().used < bytes) return false;
  for (const CaptureRecord& record : records) {
    // Payload offsets are relative to the record's bytes, so they hold in the copy too.
    RawBytes stored = RawBytes::view(store(record.raw()));
    construct([](CaptureRecord&) {}, record.body(), std::move(stored));
  }
  return true;
}

void RecordBatch::clear() noexcept {
  if (records_on_heap_) {
    for (size_t i = 0; i < size_; ++i) records_[i].~CaptureRecord();
  }
  size_ = 0;
  records_on_heap_ = false;
  if (blocks_.size() > 1) blocks_.resize(1);
  if (!blocks_.empty()) blocks_.front().used = 0;
}

void RecordBatch::give_back_unused(BatchMemory& memory) noexcept {
  if (records_carve_ == nullptr) return;
  // Records that outgrew their carved room live on the heap: all of that room is unused.
  const size_t kept = records_carved_ ? size_ * sizeof(CaptureRecord) : 0;
  if (!memory.shrink(records_carve_, records_carve_bytes_, kept)) return;
  records_carve_bytes_ = kept;
  if (records_carved_) capacity_ = size_;
}

size_t RecordBatch::memory_bytes() const noexcept {
  size_t total = capacity_ * sizeof(CaptureRecord);
  if (!records_carved_) total += records_carve_bytes_;
  for (const Block& block : blocks_) total += block.capacity;
  return total;
}

const CaptureRecord& RecordBatch::push_back(CaptureRecord&& record) {
  // Payload offsets are relative to the record's bytes, so they hold in the stored copy too.
  RawBytes stored = RawBytes::view(store(record.raw()));
  record.raw() = std::move(stored);
  return add(std::move(record));
}

std::span<const uint8_t> RecordBatch::extend(std::span<const uint8_t> opened, std::span<const uint8_t> more) {
  Block& last = blocks_.back();
  if (last.capacity - last.used >= more.size()) {
    std::memcpy(last.data + last.used, more.data(), more.size());
    last.used += more.size();
    return {opened.data(), opened.size() + more.size()};
  }
  // Out of room: the open record moves to a block of its own.
  const size_t size = opened.size() + more.size();
  const size_t capacity = std::max(kDefaultBlockBytes, size);
  Block grown = heap_block(capacity);
  std::memcpy(grown.data, opened.data(), opened.size());
  std::memcpy(grown.data + opened.size(), more.data(), more.size());
  grown.used = size;
  last.used -= opened.size();
  blocks_.push_back(std::move(grown));
  return {blocks_.back().data, size};
}

size_t RecordBatch::stored_bytes() const noexcept {
  size_t total = 0;
  for (const Block& block : blocks_) total += block.used;
  return total;
}

std::span<const uint8_t> RecordBatch::store(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes.size()) {
    const size_t capacity = std::max(block_bytes_, bytes.size());
    block_bytes_ = kDefaultBlockBytes;  // only the first block is sized for the whole batch
    blocks_.push_back(heap_block(capacity));
  }
  Block& block = blocks_.back();
  uint8_t* dest = block.data + block.used;
  std::memcpy(dest, bytes.data(), bytes.size());
  block.used += bytes.size();
  return {dest, bytes.size()};
}

}  // namespace zub::proto
