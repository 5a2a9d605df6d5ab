// Owned byte buffer of a record's stream bytes; short records are stored inline so the
// common small records (SOF, NAK polls, syncs) cost no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace zub::proto {

class RawBytes {
 public:
  // Records up to this size live inside the object itself.
  static constexpr size_t kInlineCapacity = 48;

  RawBytes() noexcept = default;
  RawBytes(const uint8_t* bytes, size_t size) { assign(bytes, size); }
  explicit RawBytes(std::span<const uint8_t> bytes) { assign(bytes.data(), bytes.size()); }

  RawBytes(const RawBytes& other) { assign(other.data(), other.size_); }
  RawBytes& operator=(const RawBytes& other) {
    if (this != &other) assign(other.data(), other.size_);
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

  const uint8_t* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  uint8_t* data() noexcept { return heap_ ? heap_.get() : inline_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const uint8_t* begin() const noexcept { return data(); }
  const uint8_t* end() const noexcept { return data() + size_; }
  uint8_t operator[](size_t index) const noexcept { return data()[index]; }
  std::span<const uint8_t> span() const noexcept { return {data(), size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }

  // Replaces the contents; reuses the current storage when it is large enough.
  void assign(const uint8_t* bytes, size_t size) {
    uint8_t* dest = reserve_exact(size, /*keep=*/0);
    if (size != 0) std::memcpy(dest, bytes, size);
    size_ = size;
  }

  // Appends bytes; when it has to grow, also leaves room for `spare` further bytes.
  void append(const uint8_t* bytes, size_t size, size_t spare = 0) {
    if (size == 0) return;
    size_t needed = size_ + size;
    if (needed > capacity()) reserve_exact(needed + spare, size_);
    std::memcpy(data() + size_, bytes, size);
    size_ = needed;
  }

  friend bool operator==(const RawBytes& a, const RawBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  size_t capacity() const noexcept { return heap_ ? heap_capacity_ : kInlineCapacity; }

  // Makes room for `capacity` bytes keeping the first `keep`; returns the storage.
  uint8_t* reserve_exact(size_t capacity, size_t keep) {
    if (capacity <= this->capacity()) return data();
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (keep != 0) std::memcpy(grown.get(), data(), keep);
    heap_ = std::move(grown);
    heap_capacity_ = capacity;
    return heap_.get();
  }

  void take(RawBytes& other) noexcept {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      heap_capacity_ = other.heap_capacity_;
    } else if (size_ != 0) {
      std::memcpy(inline_, other.inline_, size_);
    }
    other.size_ = 0;
    other.heap_capacity_ = 0;
  }

  std::unique_ptr<uint8_t[]> heap_;
  size_t size_ = 0;
  size_t heap_capacity_ = 0;
  uint8_t inline_[kInlineCapacity];
};

}  // namespace zub::proto
