// Framing of the record stream: well-formed records, junk steps and waiting for bytes.
#include <gtest/gtest.h>

#include "parse_helpers.hpp"
#include "proto/record_parser.hpp"

namespace zub::proto {
namespace {

using test::hex;

// ts56 0x123456789A: its header bytes E1 9A read as a length give 0x9AE1, beyond the limit,
// so junk steps never swallow it.
const char* const kSync = "E1 9A 78 56 08 00 9A 78 56 34 12 00 00 00 00 03";

// One row of the framing table: the stream as hex text, then the records expected from it as kind
// and raw size in order, the junk spots and unknown records counted, and the bytes still held back
// at the end. Record sizes in the rows follow six header bytes plus L, rounded up to a multiple of
// 4; for example, L 5 gives 12 bytes.
struct FramingCase {
  const char* name;
  std::string stream;
  std::vector<std::pair<RecordKind, size_t>> records;  // kind and raw size
  uint64_t junk_spots;
  uint64_t unknown_records;
  size_t carried;
};

// Each stream is parsed with chunk sizes 0, 1 and 5, and every expectation must hold for all
// three, so neither records nor counters may depend on where the bytes are cut.
TEST(RecordFraming, TableOfStreams) {
  const std::string sync = kSync;
  // The sync record placed after a bad record shows where parsing resumes. Its header read as a
  // length is beyond the limit, so junk steps cannot swallow it.
  const std::vector<FramingCase> cases = {
      {"SOF group, packet of len 3 takes 12 bytes",
       "A0 08 00 05 00 00 01 0C 00 00 00 07  15 10 00 00 03 00 A5 01 02 00 00 00",
       {{RecordKind::Transaction, 24}}, 0, 0, 0},
      {"packets of len 3 and len 0 take 12 and 8 bytes",
       "A0 08 00 05 00 00 02 14 00 00 00 07  15 10 00 00 03 00 A5 01 02 00 00 00  00 20 00 00 00 00 00 00",
       {{RecordKind::Transaction, 32}}, 0, 0, 0},
      {"type 0x42 with L 5 is an unknown record of 12 bytes",
       "42 00 00 00 05 00 01 02 03 04 05 00",
       {{RecordKind::Unknown, 12}}, 0, 1, 0},
      {"unknown type with L 4097 is junk, parsing resumes 4 bytes later",
       "42 00 00 00 01 10 00 00 " + sync,
       {{RecordKind::Sync, 16}}, 2, 0, 0},
      {"sync with L 4: one junk step per 4 bytes until the next boundary",
       "E1 00 00 00 04 00 11 22 33 44 00 00 " + sync,
       {{RecordKind::Sync, 16}}, 3, 0, 0},
      {"bus with L 8 is not well formed",
       "E3 00 00 00 08 00 FF FF FF FF FF FF FF FF 00 00 " + sync,
       {{RecordKind::Sync, 16}}, 4, 0, 0},
      {"group with L 0 is junk; the bytes after it read as an unknown record",
       "A0 08 00 05 00 00 01 00 00 00 00 07 " + sync,
       {{RecordKind::Unknown, 8}, {RecordKind::Sync, 16}}, 1, 1, 0},
      {"group whose packets end before its area does is junk",
       "A0 08 00 05 00 00 01 10 00 00 00 07  15 10 00 00 03 00 A5 01 02 00 00 00  00 00 00 00 " + sync,
       {{RecordKind::Unknown, 8}, {RecordKind::Unknown, 12}, {RecordKind::Sync, 16}}, 2, 2, 0},
      {"group whose packet count differs from byte 6 is junk",
       "A0 08 00 05 00 00 02 0C 00 00 00 07  15 10 00 00 03 00 A5 01 02 00 00 00 " + sync,
       {{RecordKind::Unknown, 8}, {RecordKind::Unknown, 12}, {RecordKind::Sync, 16}}, 1, 2, 0},
      {"group packet longer than 4096 is junk",
       "A0 08 00 05 00 00 01 08 00 00 00 07  23 00 00 00 01 10 00 00 " + sync,
       {{RecordKind::Unknown, 8}, {RecordKind::Sync, 16}}, 3, 1, 0},
      {"group with a bad fixed byte is junk without waiting for its area",
       "A0 00 00 00 " + sync,
       {{RecordKind::Sync, 16}}, 1, 0, 0},
      {"group header of fewer than 12 bytes waits",
       "A0 00 00 00 E1 00 00 00", {}, 0, 0, 8},
      {"fewer than 4 bytes wait", "E1 00 00", {}, 0, 0, 3},
      {"event record waits for its padding", "E1 00 00 00 08 00 01 02 03 04 05 06 07 08 00", {}, 0, 0, 15},
  };
  // Checks run per case and per chunk size, so a failure names both through the two traces.
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table keeps streams as readable hex text; the bytes are built here once per case.
    test::Bytes stream = hex(c.stream);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      SCOPED_TRACE(chunk);
      test::ParseResult r = test::parse_in_chunks(stream, chunk);
      // A wrong record count stops this chunking, because the per-record checks below would index
      // past the results.
      ASSERT_EQ(r.records.size(), c.records.size());
      for (size_t i = 0; i < c.records.size(); ++i) {
        EXPECT_EQ(r.records[i].kind(), c.records[i].first);
        EXPECT_EQ(r.records[i].raw().size(), c.records[i].second);
      }
      // In the "sync with L 4" row, the 12 bytes before the sync are skipped in 3 junk spots of 4
      // bytes each.
      EXPECT_EQ(r.stats.junk_spots, c.junk_spots);
      // Every junk step skips exactly 4 bytes, so the byte count follows from the spot count.
      EXPECT_EQ(r.stats.junk_bytes, 4 * c.junk_spots);
      // No row has more than one run of junk, so a row with any junk expects exactly one resync.
      EXPECT_EQ(r.stats.resyncs, c.junk_spots == 0 ? 0u : 1u);
      EXPECT_EQ(r.stats.unknown_records, c.unknown_records);
      // bytes_in counts every byte fed in, including those that were skipped as junk or are still
      // held back.
      EXPECT_EQ(r.stats.bytes_in, stream.size());
      // carried is what is left waiting for more input. For example, the event with L 8 needs 16
      // bytes but has 15, so all 15 stay held.
      EXPECT_EQ(r.carried, c.carried);
    }
  }
}

// One record of each event type plus an unknown type, back to back, checks the decoded fields
// against the values noted beside each record.
TEST(RecordFraming, FieldsOfEveryRecordType) {
  test::Bytes stream = hex(
      "E1 00 00 00 08 00  0A 00 00 00 00 00 00  EE 00 21 "   // sync ts 10, usage 0x21
      "E2 00 00 00 08 00  0B 00 00 00 00 00 00  05 00 22 "   // io ts 11, lines 0b0101
      "E3 14 00 00 04 00  0A 02 06 00 00 23 "                // bus ts24 20, id 10, phase 2, aux 6
      "E4 00 00 00 08 00  81 03 02 01 AA BB CC DD 00 24 "    // overflow reason 0x81, lost 0x010203
      "E5 00 00 00 08 00  F3 99 04 03 02 01 00 00 00 25 "    // dropped flags 0xF3, packets 0x01020304
      "07 00 00 00 01 00  55 00");                           // unknown type 7, L 1
  // One unknown record is expected here, and the event types each decode into their own fields.
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  ASSERT_EQ(r.records.size(), 6u);
  EXPECT_EQ(r.records[0].sync(), (SyncEvent{10, 0x21}));
  EXPECT_EQ(r.records[1].io(), (IoEvent{11, 0x05, 0x22}));
  EXPECT_EQ(r.records[2].bus(), (BusEvent{20, 6, 10, 2, 0x23}));
  EXPECT_EQ(r.records[3].overflow(), (OverflowEvent{0x010203, {0xAA, 0xBB, 0xCC, 0xDD}, 0x81, 0x24}));
  EXPECT_EQ(r.records[4].dropped(), (DroppedEvent{0x01020304, 0xF3, 0x25}));
  EXPECT_EQ(r.records[5].unknown(), (UnknownRecord{1, 7}));
  // Raw bytes are the exact stream bytes, in order.
  test::Bytes joined;
  for (const CaptureRecord& rec : r.records) joined.insert(joined.end(), rec.raw().begin(), rec.raw().end());
  EXPECT_EQ(joined, stream);
}

// Every header and packet flag is set to a distinct value, so a bit read from the wrong position
// shows up as a mismatch.
TEST(RecordFraming, GroupHeaderAndPacketBits) {
  // len_nz, resp 6, type 9; split, addr 0x55; incomplete clear, error, crc, pid, ep 0xA.
  // Packets: pid_err|crc_err|IN at ts 0x030201, len 3; DATA1 len 5 (data_len 2).
  test::Bytes stream = hex(
      "A0 08 00 E9 D5 7A 02 18 00 BE EF 2A "
      "D9 01 02 03 03 00 69 00 00 00 00 00 "
      "2B 04 05 06 05 00 4B 01 02 00 00 00");
  // Payload is kept only when asked for; the second parse below leaves it off to show the
  // difference.
  ParserOptions options;
  options.keep_payload = true;
  test::ParseResult r = test::parse_in_chunks(stream, 0, options);
  ASSERT_EQ(r.records.size(), 1u);
  const Transaction& t = r.records[0].transaction();
  EXPECT_TRUE(t.len_nz);
  EXPECT_EQ(t.resp, 6);
  EXPECT_EQ(t.type, 9);
  EXPECT_TRUE(t.split);
  EXPECT_EQ(t.addr, 0x55);
  EXPECT_FALSE(t.incomplete);
  EXPECT_TRUE(t.error);
  EXPECT_TRUE(t.crc_err);
  EXPECT_TRUE(t.pid_err);
  EXPECT_EQ(t.ep, 0x0A);
  EXPECT_EQ(t.usage, 0x2A);
  // No speed is known, because no bus event comes before the group.
  EXPECT_EQ(t.speed, std::nullopt);
  EXPECT_EQ(t.ts_low24, 0x030201u);
  // No full timestamp is known, because no sync record precedes the group; only the low 24 bits
  // are read.
  EXPECT_EQ(t.ts, std::nullopt);
  // A DATA1 packet of len 5 has 2 data bytes, because data_len is len minus 3.
  EXPECT_EQ(t.data_len, 2u);
  ASSERT_EQ(t.packets.size(), 2u);
  EXPECT_TRUE(t.packets[0].pid_err);
  EXPECT_TRUE(t.packets[0].crc_err);
  EXPECT_EQ(t.packets[0].code, 0x19);
  EXPECT_EQ(t.packets[0].len, 3);
  EXPECT_EQ(t.packets[1].code, 0x2B);
  EXPECT_EQ(t.packets[1].ts_low24, 0x060504u);
  auto payload = r.records[0].payload(t.packets[1]);
  ASSERT_TRUE(payload.has_value());
  // The payload holds all len bytes of the packet, padding of the 12-byte packet area excluded.
  EXPECT_EQ(test::Bytes(payload->begin(), payload->end()), hex("4B 01 02 00 00"));
  // The total is 3 plus 5: every kept packet's bytes, not just the data part.
  EXPECT_EQ(r.records[0].payload_bytes(), 8u);
  // Without keep_payload no packet carries bytes.
  test::ParseResult plain = test::parse_in_chunks(stream, 0);
  EXPECT_FALSE(plain.records[0].payload(plain.records[0].transaction().packets[1]).has_value());
  EXPECT_EQ(plain.records[0].payload_bytes(), 0u);
}

// Seven packets are parsed in 3-byte chunks, so the group and its packets arrive in fragments;
// each packet's ts_low24 is its index.
TEST(RecordFraming, SevenPacketGroup) {
  traffic::Bytes stream;
  std::vector<traffic::PacketPlan> packets;
  const uint8_t pid[1] = {0x5A};
  for (uint32_t i = 0; i < 7; ++i) packets.push_back({0x3A, i, pid});
  traffic::append_group(stream, test::plain_header(9, 2), packets);
  test::ParseResult r = test::parse_in_chunks(stream, 3);
  ASSERT_EQ(r.records.size(), 1u);
  const Transaction& t = r.records[0].transaction();
  ASSERT_EQ(t.packets.size(), 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(t.packets[i].ts_low24, i);
  // Deep copies keep all seven.
  CaptureRecord copy = r.records[0];
  EXPECT_EQ(copy, r.records[0]);
  EXPECT_EQ(copy.transaction().packets.size(), 7u);
}

}  // namespace
}  // namespace zub::proto
