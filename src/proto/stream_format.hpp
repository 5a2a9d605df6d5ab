// Byte layout constants of the board's record stream (little-endian, 4-byte aligned).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zub::proto {

inline constexpr uint8_t kTypeGroup = 0xA0;
inline constexpr uint8_t kTypeSync = 0xE1;
inline constexpr uint8_t kTypeIo = 0xE2;
inline constexpr uint8_t kTypeBus = 0xE3;
inline constexpr uint8_t kTypeOverflow = 0xE4;
inline constexpr uint8_t kTypeDropped = 0xE5;

inline constexpr uint8_t kGroupByte1 = 0x08;
inline constexpr uint8_t kGroupByte2 = 0x00;
inline constexpr size_t kGroupHeaderSize = 12;
inline constexpr size_t kGroupMaxPackets = 7;
inline constexpr size_t kRecordHeaderSize = 6;  // events, unknown records and packets
inline constexpr size_t kMaxBodyLen = 4096;     // event/unknown body and packet length limit
inline constexpr size_t kSyncBodyLen = 8;       // also io, overflow and dropped
inline constexpr size_t kBusBodyLen = 4;

inline constexpr uint64_t kTs24Mask = 0xFFFFFF;
inline constexpr uint64_t kTs56Mask = (uint64_t{1} << 56) - 1;

// Padding after a body or packet of `len` bytes: (2 - len) mod 4.
constexpr size_t padding_after(size_t len) noexcept { return (2 - len) & 3; }

// Size of an event, unknown record or packet with `len` content bytes.
constexpr size_t framed_size(size_t len) noexcept {
  return kRecordHeaderSize + len + padding_after(len);
}

// Widens a 24-bit stamp against a 56-bit time base: the tick count nearest to the base
// whose low 24 bits are `ts24`, so stamps within 2^23 ticks of the base survive a wrap.
constexpr uint64_t widen_ts24(uint64_t base, uint32_t ts24) noexcept {
  uint64_t d = (uint64_t{ts24} - base) & kTs24Mask;
  uint64_t signed_d = d >= 0x800000 ? d - 0x1000000 : d;  // two's complement in 64 bits
  return (base + signed_d) & kTs56Mask;
}

}  // namespace zub::proto
