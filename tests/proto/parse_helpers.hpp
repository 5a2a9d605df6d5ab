// Helpers of the record protocol tests: hex streams, chunked feeding, small record builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/record_parser.hpp"
#include "traffic/encoder.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::test {

using traffic::Bytes;

// The parser as the export sets it up.
inline constexpr proto::ParserOptions kExportParsing{.keep_payload = true, .require_sync = false, .synced = true};

// "A0 08 00 ..." (white space ignored) to bytes.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ParseResult {
  std::vector<proto::CaptureRecord> records;
  proto::ParserStats stats;
  size_t carried = 0;
};

// Feeds `stream` in chunks of `chunk` bytes (0: whole) and flushes the pending transaction.
inline ParseResult parse_in_chunks(const Bytes& stream, size_t chunk, proto::ParserOptions options = {},
                                   bool finish = true) {
  proto::RecordParser parser(options);
  ParseResult result;
  size_t step = chunk == 0 ? stream.size() : chunk;
  for (size_t at = 0; at < stream.size(); at += step) {
    size_t n = std::min(step, stream.size() - at);
    parser.parse(std::span<const uint8_t>(stream.data() + at, n), result.records);
  }
  if (finish) parser.finish(result.records);
  result.stats = parser.stats();
  result.carried = parser.carried_bytes();
  return result;
}

// Generated traffic with every kind of hostile bytes the generator makes.
inline traffic::TrafficOptions hostile_traffic(uint64_t seed) {
  traffic::TrafficOptions options;
  options.seed = seed;
  options.junk_rate = 600;
  options.truncate_rate = 300;
  options.oversize_rate = 300;
  options.random_rate = 300;
  options.unknown_rate = 600;
  return options;
}

// One-packet groups as a board writes them for a transaction's token, data and handshake.
inline Bytes one_packet_group(uint8_t code, uint32_t ts24, size_t len, traffic::GroupHeader header) {
  Bytes payload(len, 0x11);
  if (len > 0) payload[0] = 0xAA;
  traffic::PacketPlan packet{code, ts24, payload};
  Bytes out;
  traffic::append_group(out, header, {&packet, 1});
  return out;
}

inline traffic::GroupHeader token_header(uint8_t type, uint8_t addr = 3, uint8_t ep = 1) {
  traffic::GroupHeader h;
  h.type = type;
  h.addr = addr;
  h.ep = ep;
  h.incomplete = true;
  h.usage = 5;
  return h;
}

inline traffic::GroupHeader plain_header(uint8_t type, uint8_t resp = 0) {
  traffic::GroupHeader h;
  h.type = type;
  h.resp = resp;
  h.usage = 7;
  return h;
}

inline Bytes sync_record(uint64_t ts56, uint8_t usage = 1) {
  Bytes out;
  traffic::append_sync(out, ts56, usage, static_cast<uint32_t>(ts56 & 0xFFFFFF));
  return out;
}

}  // namespace zub::test
