// In-memory form of one parsed record of the board's stream: its kind, the fields of that
// kind and an owned copy of the exact stream bytes it came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "proto/packet_list.hpp"
#include "proto/raw_bytes.hpp"

namespace zub::proto {

// Declaration order is the order every list of kinds follows.
enum class RecordKind : uint8_t {
  Transaction,
  Sync,
  Io,
  Bus,
  Overflow,
  Dropped,
  Unknown,
};

// A USB transaction: one packet group, or an opening token group with the data and
// handshake groups merged into it.
struct Transaction {
  // Members start at their defaults without zeroing the whole record first (hot path).
  Transaction() {}

  std::optional<uint64_t> ts;  // widened time of the first packet; absent without a time base
  uint32_t ts_low24 = 0;       // ts24 of the first packet
  uint8_t addr = 0;            // 7 bits
  uint8_t ep = 0;              // 4 bits
  uint8_t type = 0;            // transaction type code, 4 bits
  uint8_t resp = 0;            // response code, 3 bits
  bool split = false;
  bool incomplete = false;
  bool error = false;
  bool crc_err = false;
  bool pid_err = false;
  bool len_nz = false;
  uint64_t data_len = 0;         // sum of the packets' data lengths
  std::optional<uint8_t> usage;  // buffer fill level of the opening group (1/64 units)
  std::optional<uint8_t> speed;  // bus speed code the parser knew when the group arrived
  PacketList packets;            // in stream order

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct SyncEvent {
  uint64_t ts = 0;  // full 56-bit tick count
  uint8_t usage = 0;

  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

struct IoEvent {
  uint64_t ts = 0;
  uint8_t lines = 0;  // bits 0..1 levels of IO lines 0 and 1, bits 2..3 their changes
  uint8_t usage = 0;

  friend bool operator==(const IoEvent&, const IoEvent&) = default;
};

struct BusEvent {
  std::optional<uint64_t> ts;  // widened ts24; absent without a time base
  uint16_t aux = 0;
  uint8_t id = 0;
  uint8_t phase = 0;
  uint8_t usage = 0;

  friend bool operator==(const BusEvent&, const BusEvent&) = default;
};

struct OverflowEvent {
  uint32_t lost = 0;              // 24-bit count
  std::array<uint8_t, 4> gap{};   // in stream order
  uint8_t reason = 0;
  uint8_t usage = 0;

  friend bool operator==(const OverflowEvent&, const OverflowEvent&) = default;
};

struct DroppedEvent {
  uint32_t packets = 0;
  uint8_t flags = 0;
  uint8_t usage = 0;

  friend bool operator==(const DroppedEvent&, const DroppedEvent&) = default;
};

struct UnknownRecord {
  uint16_t len = 0;  // the header's body length L
  uint8_t type = 0;  // the record's first byte

  friend bool operator==(const UnknownRecord&, const UnknownRecord&) = default;
};

// One parsed record. Copies are deep copies. A packet's kept payload is a range of the
// record's own `raw` bytes, so a record costs at most one allocation (none when small).
class CaptureRecord {
 public:
  // Alternatives in RecordKind order: index() == kind.
  using Body =
      std::variant<Transaction, SyncEvent, IoEvent, BusEvent, OverflowEvent, DroppedEvent, UnknownRecord>;

  CaptureRecord() = default;
  template <typename T>
  CaptureRecord(T body, RawBytes raw) : body_(std::move(body)), raw_(std::move(raw)) {}
  // Copies `raw` straight into the record (no intermediate buffer).
  template <typename T>
  CaptureRecord(T body, std::span<const uint8_t> raw) : body_(std::move(body)), raw_(raw) {}
  // A default body of kind T built in place, for the caller to fill.
  template <typename T>
  CaptureRecord(std::in_place_type_t<T> kind, std::span<const uint8_t> raw) : body_(kind), raw_(raw) {}
  template <typename T>
  CaptureRecord(std::in_place_type_t<T> kind, RawBytes raw) : body_(kind), raw_(std::move(raw)) {}

  RecordKind kind() const noexcept { return static_cast<RecordKind>(body_.index()); }
  bool is_transaction() const noexcept { return kind() == RecordKind::Transaction; }

  // Requires: the record is of that kind.
  const Transaction& transaction() const { return std::get<Transaction>(body_); }
  Transaction& transaction() { return std::get<Transaction>(body_); }
  const SyncEvent& sync() const { return std::get<SyncEvent>(body_); }
  const IoEvent& io() const { return std::get<IoEvent>(body_); }
  const BusEvent& bus() const { return std::get<BusEvent>(body_); }
  const OverflowEvent& overflow() const { return std::get<OverflowEvent>(body_); }
  const DroppedEvent& dropped() const { return std::get<DroppedEvent>(body_); }
  const UnknownRecord& unknown() const { return std::get<UnknownRecord>(body_); }

  // Null when the record is of another kind.
  const Transaction* if_transaction() const noexcept { return std::get_if<Transaction>(&body_); }
  Transaction* if_transaction() noexcept { return std::get_if<Transaction>(&body_); }

  const Body& body() const noexcept { return body_; }
  Body& body() noexcept { return body_; }

  // The exact stream bytes of the record (several groups' bytes for a merged transaction).
  const RawBytes& raw() const noexcept { return raw_; }
  RawBytes& raw() noexcept { return raw_; }

  // A packet's kept payload (its `len` packet bytes); absent when the parser dropped it.
  // Requires: `packet` belongs to this record.
  std::optional<std::span<const uint8_t>> payload(const TransactionPacket& packet) const noexcept {
    if (!packet.has_payload) return std::nullopt;
    return std::span<const uint8_t>(raw_.data() + packet.payload_offset, packet.len);
  }

  // Total bytes of the kept payloads (0 for events and when payloads were not kept).
  size_t payload_bytes() const noexcept {
    const Transaction* t = if_transaction();
    if (t == nullptr) return 0;
    size_t total = 0;
    for (const TransactionPacket& p : t->packets) {
      if (p.has_payload) total += p.len;
    }
    return total;
  }

  // Whether destroying the record frees memory (a large packet list or bytes of its own).
  bool on_heap() const noexcept {
    const Transaction* t = if_transaction();
    return raw_.on_heap() || (t != nullptr && t->packets.on_heap());
  }

  friend bool operator==(const CaptureRecord&, const CaptureRecord&) = default;

 private:
  Body body_;
  RawBytes raw_;
};

}  // namespace zub::proto
