// Byte-exact encoders of the board's record stream: packet groups and event records,
// appended to a caller's buffer. Uninterpreted bytes can be set to prove they are ignored.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zub::traffic {

using Bytes = std::vector<uint8_t>;

// The plan of one USB packet to write into a packet group: its code, time and flags, and
// `bytes`, its `len` packet bytes (borrowed; they must outlive the append_group call).
struct PacketPlan {
  uint8_t code = 0;
  uint32_t ts24 = 0;
  std::span<const uint8_t> bytes;
  bool pid_err = false;
  bool crc_err = false;
};

struct GroupHeader {
  uint8_t type = 0;  // 4 bits
  uint8_t resp = 0;  // 3 bits
  bool len_nz = false;
  uint8_t addr = 0;  // 7 bits
  bool split = false;
  uint8_t ep = 0;  // 4 bits
  bool incomplete = false;
  bool error = false;
  bool crc_err = false;
  bool pid_err = false;
  uint8_t usage = 0;
  uint16_t b9_10 = 0;  // not interpreted by the host
};

// Values for the bytes the host ignores (padding and reserved fields).
struct Filler {
  uint8_t pad = 0;
  uint8_t reserved = 0;
};

// Size of a packet of `len` bytes inside a group: 6 + len + padding.
size_t packet_size(size_t len) noexcept;

// A packet group holding `packets`; the count byte is packets.size() unless `count` says
// otherwise (for malformed groups).
void append_group(Bytes& out, const GroupHeader& header, std::span<const PacketPlan> packets,
                  Filler filler = {}, int count = -1);

// Event records; `hdr_ts24` is the header stamp the host ignores for sync and io.
void append_sync(Bytes& out, uint64_t ts56, uint8_t usage, uint32_t hdr_ts24, Filler filler = {});
void append_io(Bytes& out, uint64_t ts56, uint8_t lines, uint8_t usage, Filler filler = {});
void append_bus(Bytes& out, uint32_t ts24, uint8_t id, uint8_t phase, uint16_t aux, uint8_t usage,
                Filler filler = {});
void append_overflow(Bytes& out, uint8_t reason, uint32_t lost24, const uint8_t (&gap)[4], uint8_t usage,
                     Filler filler = {});
void append_dropped(Bytes& out, uint8_t flags, uint32_t packets, uint8_t usage, Filler filler = {});
// Any record with a 6-byte header and `body` (type bytes of groups and events too, for
// malformed records); `len` overrides the length field when not negative.
void append_raw_record(Bytes& out, uint8_t type, uint32_t ts24, std::span<const uint8_t> body,
                       Filler filler = {}, int len = -1);
// A 4-byte word the parser skips as exactly one junk step when 12 or more bytes follow.
void append_junk_word(Bytes& out);

}  // namespace zub::traffic
