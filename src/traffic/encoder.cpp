// Byte-exact encoders of the record stream.
#include "traffic/encoder.hpp"

#include "proto/stream_format.hpp"

namespace zub::traffic {

namespace {

void put16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put24(Bytes& out, uint32_t v) {
  put16(out, v);
  out.push_back(static_cast<uint8_t>(v >> 16));
}

void put_le(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void pad(Bytes& out, size_t len, uint8_t filler) { out.insert(out.end(), proto::padding_after(len), filler); }

// Event bodies of 8 bytes end with two reserved bytes, the last one the usage.
void event_header(Bytes& out, uint8_t type, uint32_t ts24, uint16_t len) {
  out.push_back(type);
  put24(out, ts24);
  put16(out, len);
}

}  // namespace

size_t packet_size(size_t len) noexcept { return proto::framed_size(len); }

void append_group(Bytes& out, const GroupHeader& h, std::span<const PacketPlan> packets, Filler filler,
                  int count) {
  size_t area = 0;
  for (const PacketPlan& p : packets) area += packet_size(p.bytes.size());
  out.push_back(proto::kTypeGroup);
  out.push_back(proto::kGroupByte1);
  out.push_back(proto::kGroupByte2);
  out.push_back(static_cast<uint8_t>((h.len_nz ? 0x80 : 0) | ((h.resp & 7) << 4) | (h.type & 0x0F)));
  out.push_back(static_cast<uint8_t>((h.split ? 0x80 : 0) | (h.addr & 0x7F)));
  out.push_back(static_cast<uint8_t>((h.incomplete ? 0x80 : 0) | (h.error ? 0x40 : 0) | (h.crc_err ? 0x20 : 0) |
                                     (h.pid_err ? 0x10 : 0) | (h.ep & 0x0F)));
  out.push_back(static_cast<uint8_t>(count < 0 ? packets.size() : static_cast<size_t>(count)));
  put16(out, static_cast<uint32_t>(area));
  put16(out, h.b9_10);
  out.push_back(h.usage);
  for (const PacketPlan& p : packets) {
    out.push_back(static_cast<uint8_t>((p.pid_err ? 0x80 : 0) | (p.crc_err ? 0x40 : 0) | (p.code & 0x3F)));
    put24(out, p.ts24);
    put16(out, static_cast<uint32_t>(p.bytes.size()));
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    pad(out, p.bytes.size(), filler.pad);
  }
}

void append_sync(Bytes& out, uint64_t ts56, uint8_t usage, uint32_t hdr_ts24, Filler filler) {
  event_header(out, proto::kTypeSync, hdr_ts24, 8);
  put_le(out, ts56, 7);
  out.push_back(filler.reserved);
  out.push_back(filler.pad);
  out.push_back(usage);
}

void append_io(Bytes& out, uint64_t ts56, uint8_t lines, uint8_t usage, Filler filler) {
  event_header(out, proto::kTypeIo, static_cast<uint32_t>(ts56 & proto::kTs24Mask), 8);
  put_le(out, ts56, 7);
  out.push_back(lines);
  out.push_back(filler.pad);
  out.push_back(usage);
}

void append_bus(Bytes& out, uint32_t ts24, uint8_t id, uint8_t phase, uint16_t aux, uint8_t usage,
                Filler filler) {
  event_header(out, proto::kTypeBus, ts24, 4);
  out.push_back(id);
  out.push_back(phase);
  put16(out, aux);
  out.push_back(filler.pad);
  out.push_back(usage);
}

void append_overflow(Bytes& out, uint8_t reason, uint32_t lost24, const uint8_t (&gap)[4], uint8_t usage,
                     Filler filler) {
  event_header(out, proto::kTypeOverflow, 0, 8);
  out.push_back(reason);
  put24(out, lost24);
  out.insert(out.end(), gap, gap + 4);
  out.push_back(filler.pad);
  out.push_back(usage);
}

void append_dropped(Bytes& out, uint8_t flags, uint32_t packets, uint8_t usage, Filler filler) {
  event_header(out, proto::kTypeDropped, 0, 8);
  out.push_back(flags);
  out.push_back(filler.reserved);
  put_le(out, packets, 4);
  out.push_back(filler.pad);
  out.push_back(filler.pad);
  out.push_back(filler.pad);
  out.push_back(usage);
}

void append_raw_record(Bytes& out, uint8_t type, uint32_t ts24, std::span<const uint8_t> body, Filler filler,
                       int len) {
  event_header(out, type, ts24, static_cast<uint16_t>(len < 0 ? body.size() : static_cast<size_t>(len)));
  out.insert(out.end(), body.begin(), body.end());
  pad(out, body.size(), filler.pad);
}

void append_junk_word(Bytes& out) {
  const uint8_t word[4] = {proto::kTypeGroup, 0x00, 0x00, 0x00};
  out.insert(out.end(), word, word + 4);
}

}  // namespace zub::traffic
