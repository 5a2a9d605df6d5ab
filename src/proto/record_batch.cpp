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

RecordBatch::RecordBatch(size_t records, size_t bytes) : block_bytes_(std::max(bytes, kDefaultBlockBytes)) {
  if (records != 0) {
    records_ = allocate_records(records);
    capacity_ = records;
  }
}

void RecordBatch::grow() {
  const size_t capacity = std::max(kMinRecords, capacity_ * 2);
  CaptureRecord* grown = allocate_records(capacity);
  for (size_t i = 0; i < size_; ++i) {
    new (grown + i) CaptureRecord(std::move(records_[i]));
    records_[i].~CaptureRecord();
  }
  free_records(records_, capacity_);
  records_ = grown;
  capacity_ = capacity;
}

void RecordBatch::take(RecordBatch& other) noexcept {
  records_ = std::exchange(other.records_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  records_on_heap_ = std::exchange(other.records_on_heap_, false);
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  block_bytes_ = other.block_bytes_;
}

void RecordBatch::release() noexcept {
  // A record that holds no memory of its own has nothing for its destructor to do.
  if (records_on_heap_) {
    for (size_t i = 0; i < size_; ++i) records_[i].~CaptureRecord();
  }
  free_records(records_, capacity_);
  records_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  records_on_heap_ = false;
  blocks_.clear();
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
    std::memcpy(last.data.get() + last.used, more.data(), more.size());
    last.used += more.size();
    return {opened.data(), opened.size() + more.size()};
  }
  // Out of room: the open record moves to a block of its own.
  const size_t size = opened.size() + more.size();
  const size_t capacity = std::max(kDefaultBlockBytes, size);
  Block grown{std::make_unique_for_overwrite<uint8_t[]>(capacity), size, capacity};
  std::memcpy(grown.data.get(), opened.data(), opened.size());
  std::memcpy(grown.data.get() + opened.size(), more.data(), more.size());
  last.used -= opened.size();
  blocks_.push_back(std::move(grown));
  return {blocks_.back().data.get(), size};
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
    blocks_.push_back(Block{std::make_unique_for_overwrite<uint8_t[]>(capacity), 0, capacity});
  }
  Block& block = blocks_.back();
  uint8_t* dest = block.data.get() + block.used;
  std::memcpy(dest, bytes.data(), bytes.size());
  block.used += bytes.size();
  return {dest, bytes.size()};
}

}  // namespace zub::proto
