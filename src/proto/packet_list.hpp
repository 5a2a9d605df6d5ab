// The packets of one transaction record. A group holds at most 7 packets and an assembled
// transaction 3, so the usual lists live inline and only large groups allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

namespace zub::proto {

struct TransactionPacket {
  std::optional<uint64_t> ts;  // widened packet time; absent without a time base
  uint32_t ts_low24 = 0;       // the packet's ts24
  // Where the packet's `len` bytes start in the record's raw bytes; meaningful only with
  // has_payload (read the bytes through CaptureRecord::payload).
  uint32_t payload_offset = 0;
  uint16_t len = 0;  // packet byte count: PID, payload and CRC
  uint8_t code = 0;  // 6-bit packet code
  bool pid_err = false;
  bool crc_err = false;
  bool has_payload = false;  // the parser kept the packet bytes

  friend bool operator==(const TransactionPacket&, const TransactionPacket&) = default;
};

class PacketList {
 public:
  static constexpr size_t kInlineCapacity = 3;
  static constexpr size_t kMaxPackets = 7;

  PacketList() = default;
  PacketList(const PacketList& other) { copy_from(other); }
  PacketList& operator=(const PacketList& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  PacketList(PacketList&& other) noexcept { move_from(other); }
  PacketList& operator=(PacketList&& other) noexcept {
    if (this != &other) move_from(other);
    return *this;
  }
  ~PacketList() = default;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const TransactionPacket* begin() const noexcept { return data(); }
  const TransactionPacket* end() const noexcept { return data() + size_; }
  TransactionPacket* begin() noexcept { return data(); }
  TransactionPacket* end() noexcept { return data() + size_; }
  const TransactionPacket& operator[](size_t i) const noexcept { return data()[i]; }
  TransactionPacket& operator[](size_t i) noexcept { return data()[i]; }
  const TransactionPacket& front() const noexcept { return data()[0]; }
  const TransactionPacket& back() const noexcept { return data()[size_ - 1]; }

  // Sizes the list for `count` packets at once (default values); at most kMaxPackets.
  void resize(size_t count) {
    if (count > kInlineCapacity && !heap_) grow();
    TransactionPacket* d = data();
    for (size_t i = size_; i < count; ++i) new (&d[i]) TransactionPacket{};
    size_ = static_cast<uint8_t>(count);
  }

  // Appends a default packet and returns it, for the caller to fill in place.
  // Requires: size() < kMaxPackets.
  TransactionPacket& append() {
    if (size_ == kInlineCapacity && !heap_) grow();
    TransactionPacket* slot = new (&data()[size_]) TransactionPacket{};
    ++size_;
    return *slot;
  }

  // Requires: size() < kMaxPackets.
  void push_back(const TransactionPacket& packet) { append() = packet; }

  void clear() noexcept { size_ = 0; }

  // Whether the list holds an allocation of its own.
  bool on_heap() const noexcept { return heap_ != nullptr; }

  friend bool operator==(const PacketList& a, const PacketList& b) noexcept {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  TransactionPacket* data() noexcept { return heap_ ? heap_.get() : inline_.items; }
  const TransactionPacket* data() const noexcept { return heap_ ? heap_.get() : inline_.items; }

  // Moves the inline packets to a heap block of kMaxPackets.
  void grow() {
    auto block = std::make_unique<TransactionPacket[]>(kMaxPackets);
    for (size_t i = 0; i < size_; ++i) block[i] = inline_.items[i];
    heap_ = std::move(block);
  }

  void copy_from(const PacketList& other) {
    size_ = 0;
    resize(other.size_);
    for (size_t i = 0; i < other.size_; ++i) data()[i] = other[i];
  }

  void move_from(PacketList& other) noexcept {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
    } else {
      heap_.reset();
      for (size_t i = 0; i < size_; ++i) new (&inline_.items[i]) TransactionPacket(other.inline_.items[i]);
    }
    other.size_ = 0;
  }

  // Left uninitialised: only the first size_ packets are ever constructed and read.
  union Inline {
    Inline() {}
    TransactionPacket items[kInlineCapacity];
  } inline_;
  std::unique_ptr<TransactionPacket[]> heap_;
  uint8_t size_ = 0;
};

}  // namespace zub::proto
