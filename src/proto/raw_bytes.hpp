// Byte buffer of a record's stream bytes: short records are stored inline so the common small
// records (SOF, NAK polls, syncs) cost no allocation, and a record kept in a RecordBatch views
// bytes the batch owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>

namespace zub::proto {

class RawBytes {
 public:
  // Records up to this size live inside the object itself.
  static constexpr size_t kInlineCapacity = 48;

  RawBytes() noexcept = default;
  RawBytes(const uint8_t* bytes, size_t size) { assign(bytes, size); }
  explicit RawBytes(std::span<const uint8_t> bytes) { assign(bytes.data(), bytes.size()); }

  // Bytes owned elsewhere, which must outlive this object and whatever it is moved into.
  // A copy always owns its bytes, so a record copied out of its batch stands alone.
  static RawBytes view(std::span<const uint8_t> bytes) noexcept {
    RawBytes out;
    out.data_ = bytes.data();
    out.size_ = static_cast<uint32_t>(bytes.size());
    return out;
  }

  RawBytes(const RawBytes& other) { assign(other.data_, other.size_); }
  RawBytes& operator=(const RawBytes& other) {
    if (this != &other) assign(other.data_, other.size_);
    return *this;
  }
  RawBytes(RawBytes&& other) noexcept { take(other); }
  RawBytes& operator=(RawBytes&& other) noexcept {
    if (this != &other) {
      heap_.reset();
      take(other);
    }
    return *this;
  }
  ~RawBytes() = default;

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const uint8_t* begin() const noexcept { return data_; }
  const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t index) const noexcept { return data_[index]; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }

  // Whether the bytes belong to someone else.
  bool is_view() const noexcept { return data_ != inline_ && !heap_; }
  // Whether the buffer holds an allocation of its own.
  bool on_heap() const noexcept { return heap_ != nullptr; }

  // Replaces the contents with owned bytes; reuses the current storage when it is large enough.
  void assign(const uint8_t* bytes, size_t size) {
    uint8_t* dest = reserve_exact(size, /*keep=*/0);
    if (size != 0) std::memcpy(dest, bytes, size);
    size_ = static_cast<uint32_t>(size);
  }

  // Appends bytes (a view first takes a copy of its own); when it has to grow, also leaves
  // room for `spare` further bytes.
  void append(const uint8_t* bytes, size_t size, size_t spare = 0) {
    if (size == 0) return;
    const size_t needed = size_ + size;
    uint8_t* dest = needed > capacity() ? reserve_exact(needed + spare, size_) : owned();
    std::memcpy(dest + size_, bytes, size);
    size_ = static_cast<uint32_t>(needed);
  }

  friend bool operator==(const RawBytes& a, const RawBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  // Requires: not a view.
  uint8_t* owned() noexcept { return heap_ ? heap_.get() : inline_; }

  // Capacity of the owned storage; a view has none.
  size_t capacity() const noexcept {
    if (heap_) return heap_capacity_;
    return data_ == inline_ ? kInlineCapacity : 0;
  }

  // Makes owned room for `capacity` bytes keeping the first `keep`; returns the storage.
  uint8_t* reserve_exact(size_t capacity, size_t keep) {
    if (capacity <= this->capacity()) return owned();
    if (!heap_ && capacity <= kInlineCapacity) {  // a view taking a copy that fits inline
      if (keep != 0) std::memmove(inline_, data_, keep);
      data_ = inline_;
      return inline_;
    }
    if (capacity > std::numeric_limits<uint32_t>::max()) throw std::length_error("record bytes too large");
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (keep != 0) std::memcpy(grown.get(), data_, keep);
    heap_ = std::move(grown);
    heap_capacity_ = static_cast<uint32_t>(capacity);
    data_ = heap_.get();
    return heap_.get();
  }

  void take(RawBytes& other) noexcept {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      heap_capacity_ = other.heap_capacity_;
      data_ = heap_.get();
    } else if (other.data_ == other.inline_) {
      if (size_ != 0) std::memcpy(inline_, other.inline_, size_);
      data_ = inline_;
    } else {
      data_ = other.data_;  // a view stays a view of the same bytes
    }
    other.data_ = other.inline_;
    other.size_ = 0;
    other.heap_capacity_ = 0;
  }

  // Points at inline_, at the heap block or at viewed bytes.
  const uint8_t* data_ = inline_;
  std::unique_ptr<uint8_t[]> heap_;
  uint32_t size_ = 0;
  uint32_t heap_capacity_ = 0;
  uint8_t inline_[kInlineCapacity];
};

}  // namespace zub::proto
