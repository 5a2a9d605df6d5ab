// Transaction assembly, time widening and sync hunting of the record parser.
#include <gtest/gtest.h>

#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/record_parser.hpp"

namespace zub::proto {
namespace {

using test::Bytes;
using test::concat;
using test::one_packet_group;
using test::plain_header;
using test::sync_record;
using test::token_header;

// A one-packet SOF group with a 3-byte payload at the given 24-bit time.
Bytes sof_group(uint32_t ts24) { return one_packet_group(kCodeSof, ts24, 3, plain_header(kTypeSof)); }
// A one-packet, 1-byte handshake group typed as OUT, with its response code in the header and a
// default time of 0x30.
Bytes handshake_group(uint8_t code, uint8_t resp, uint32_t ts24 = 0x30) {
  return one_packet_group(code, ts24, 1, plain_header(kTypeOut, resp));
}

// The OUT token carries address 7, endpoint 2 and usage 5 and opens a transaction. The data group
// sets both error and crc_err, and the ACK completes the transaction. finish is not called, so the
// single record must come from the handshake completing it, not from a flush.
TEST(TransactionAssembly, TokenDataHandshakeBecomeOneTransaction) {
  Bytes token = one_packet_group(kCodeOut, 0x10, 3, token_header(kTypeOut, 7, 2));
  traffic::GroupHeader data_header = plain_header(kTypeOut);
  data_header.error = true;
  data_header.crc_err = true;
  Bytes data = one_packet_group(kCodeData0, 0x20, 11, data_header);
  Bytes ack = handshake_group(kCodeAck, 1);
  Bytes stream = concat({token, data, ack});
  ParserOptions options;
  options.keep_payload = true;
  test::ParseResult r = test::parse_in_chunks(stream, 0, options, /*finish=*/false);
  ASSERT_EQ(r.records.size(), 1u);
  const Transaction& t = r.records[0].transaction();
  ASSERT_EQ(t.packets.size(), 3u);
  // An 11-byte data payload yields data_len 8: three payload bytes are not counted as data, and
  // the data_bytes statistic agrees.
  EXPECT_EQ(t.data_len, 8u);
  EXPECT_TRUE(t.len_nz);
  EXPECT_FALSE(t.incomplete);
  // error ends false even though the data group set it, while crc_err is kept by OR.
  EXPECT_FALSE(t.error);
  EXPECT_TRUE(t.crc_err);  // OR of the merged groups
  EXPECT_EQ(t.resp, 1);
  EXPECT_EQ(t.addr, 7);
  EXPECT_EQ(t.ep, 2);
  EXPECT_EQ(t.usage, 5);  // the opening group's
  EXPECT_EQ(t.ts_low24, 0x10u);
  EXPECT_EQ(r.records[0].raw().span().size(), stream.size());
  EXPECT_TRUE(std::equal(stream.begin(), stream.end(), r.records[0].raw().begin()));
  // Payloads point into the merged raw bytes.
  auto payload = r.records[0].payload(t.packets[1]);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->size(), 11u);
  EXPECT_EQ((*payload)[0], 0xAA);
  // The payload is a view into the record's own merged bytes: 18 bytes into the data group, which
  // starts right after the token's bytes.
  EXPECT_EQ(payload->data(), r.records[0].raw().data() + token.size() + 12 + 6);
  EXPECT_EQ(r.stats.transactions, 1u);
  EXPECT_EQ(r.stats.packets, 3u);
  EXPECT_EQ(r.stats.data_packets, 1u);
  EXPECT_EQ(r.stats.data_bytes, 8u);
  EXPECT_EQ(r.stats.crc_errors, 1u);
  EXPECT_EQ(r.stats.incomplete, 0u);
  EXPECT_EQ(r.stats.transaction_errors, 0u);
}

// The token's error survives only while the token stands alone, either pending at the end or
// emitted by a following sync. Merging any later group, data or handshake, clears the error.
// transaction_errors tracks the emitted flag.
TEST(TransactionAssembly, MergeClearsTheErrorOfTheOpeningGroup) {
  traffic::GroupHeader failed_token = token_header(kTypeIn);
  failed_token.error = true;
  const Bytes token = one_packet_group(kCodeIn, 0x10, 3, failed_token);
  const Bytes data = one_packet_group(kCodeData1, 0x20, 7, plain_header(kTypeIn));
  const Bytes nak = handshake_group(kCodeNak, 2);
  struct Row {
    const char* name;
    Bytes stream;
    size_t packets;
    bool error;
  };
  const Row rows[] = {
      {"token alone keeps its error", token, 1, true},
      {"token then sync: emitted unchanged, error kept", concat({token, sync_record(0x1000)}), 1, true},
      {"a data merge clears it", concat({token, data}), 2, false},
      {"a handshake merge clears it", concat({token, nak}), 2, false},
      {"data then handshake", concat({token, data, nak}), 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ParseResult r = test::parse_in_chunks(row.stream, 0);
    ASSERT_GE(r.records.size(), 1u);
    const Transaction& t = r.records[0].transaction();
    EXPECT_EQ(t.packets.size(), row.packets);
    EXPECT_EQ(t.error, row.error);
    EXPECT_EQ(r.stats.transaction_errors, row.error ? 1u : 0u);
  }
}

struct AssemblyCase {
  const char* name;
  Bytes stream;
  // Per emitted record: its kind and, for transactions, packet count and incomplete flag.
  std::vector<std::tuple<RecordKind, size_t, bool>> expected;
};

// Each case lists the records it expects in order. Each case runs whole and in 1- and 7-byte
// chunks, so a group or record cut at any point must give the same result.
TEST(TransactionAssembly, TableOfSequences) {
  Bytes in = one_packet_group(kCodeIn, 0x10, 3, token_header(kTypeIn));
  Bytes out_token = one_packet_group(kCodeOut, 0x10, 3, token_header(kTypeOut));
  Bytes data = one_packet_group(kCodeData1, 0x20, 7, plain_header(kTypeIn));
  Bytes nak = handshake_group(kCodeNak, 2);
  Bytes sync = sync_record(0x1000);
  // An 8-byte record of a type the parser does not recognise, which the parser emits as Unknown.
  Bytes unknown = test::hex("42 00 00 00 02 00 01 02");
  using K = RecordKind;
  // Two token variants that do not open a transaction: one lacks the incomplete flag and one
  // carries a response. Each is emitted alone, and the NAK after it stands on its own.
  traffic::GroupHeader not_incomplete = token_header(kTypeIn);
  not_incomplete.incomplete = false;
  traffic::GroupHeader with_resp = token_header(kTypeIn);
  with_resp.resp = 1;
  const std::vector<AssemblyCase> cases = {
      {"IN then NAK: one completed transaction of two packets", concat({in, nak}), {{K::Transaction, 2, false}}},
      {"token, data, second data: the first two leave incomplete",
       concat({out_token, data, data}), {{K::Transaction, 2, true}, {K::Transaction, 1, false}}},
      {"token then SOF: both on their own", concat({in, sof_group(0x40)}),
       {{K::Transaction, 1, true}, {K::Transaction, 1, false}}},
      {"token then sync: the token first", concat({in, sync}), {{K::Transaction, 1, true}, {K::Sync, 0, false}}},
      {"token then unknown record", concat({in, unknown}), {{K::Transaction, 1, true}, {K::Unknown, 0, false}}},
      {"token then junk: the token is emitted before the junk step",
       concat({in, test::hex("A0 00 00 00"), nak}), {{K::Transaction, 1, true}, {K::Transaction, 1, false}}},
      {"token then token: the first is emitted, the second opens", concat({in, in, nak}),
       {{K::Transaction, 1, true}, {K::Transaction, 2, false}}},
      {"handshake completes after data", concat({in, data, nak}), {{K::Transaction, 3, false}}},
      {"handshake without a pending transaction stands alone", concat({nak}), {{K::Transaction, 1, false}}},
      {"group without incomplete does not open", concat({one_packet_group(kCodeIn, 1, 3, not_incomplete), nak}),
       {{K::Transaction, 1, false}, {K::Transaction, 1, false}}},
      {"group with a response does not open", concat({one_packet_group(kCodeIn, 1, 3, with_resp), nak}),
       {{K::Transaction, 1, true}, {K::Transaction, 1, false}}},
      {"IN code in a SOF-typed group does not open",
       concat({one_packet_group(kCodeIn, 1, 3, token_header(kTypeSof)), nak}),
       {{K::Transaction, 1, true}, {K::Transaction, 1, false}}},
      {"SETUP type with a PING code opens (checked independently)",
       concat({one_packet_group(kCodePing, 1, 3, token_header(kTypeSetup)), nak}), {{K::Transaction, 2, false}}},
      {"pending at end of stream is flushed by finish", concat({in, data}), {{K::Transaction, 2, true}}},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(chunk);
      test::ParseResult r = test::parse_in_chunks(c.stream, chunk);
      ASSERT_EQ(r.records.size(), c.expected.size());
      for (size_t i = 0; i < c.expected.size(); ++i) {
        const auto& [kind, packets, incomplete] = c.expected[i];
        ASSERT_EQ(r.records[i].kind(), kind);
        if (kind != K::Transaction) continue;
        EXPECT_EQ(r.records[i].transaction().packets.size(), packets);
        EXPECT_EQ(r.records[i].transaction().incomplete, incomplete);
      }
    }
  }
}

// parse(in) holds the token as pending and returns nothing. take_pending removes it without
// counting it. emit_record then counts it as a record and as incomplete. finish afterwards has
// nothing left to flush.
TEST(TransactionAssembly, PendingStaysAcrossChunksAndCanBeTaken) {
  Bytes in = one_packet_group(kCodeIn, 0x10, 3, token_header(kTypeIn));
  RecordParser parser;
  EXPECT_TRUE(parser.parse(in).empty());
  EXPECT_TRUE(parser.has_pending());
  std::optional<CaptureRecord> taken = parser.take_pending();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(parser.has_pending());
  EXPECT_EQ(parser.stats().records, 0u);  // taking does not count
  std::vector<CaptureRecord> out;
  parser.emit_record(std::move(*taken), out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(parser.stats().records, 1u);
  EXPECT_EQ(parser.stats().incomplete, 1u);
  EXPECT_TRUE(parser.finish().empty());
}

// The last sync's 56-bit time, a record's 24-bit stamp, and the widened time expected.
struct WidenCase {
  uint64_t base;
  uint32_t ts24;
  uint64_t expected;
};

// A stamp resolves to the 56-bit time nearest the base, within 2^23 - 1 ahead or 2^23 behind. For
// example, base 0xFFFFF0 with stamp 0x10 is 0x20 ahead, which gives 0x1000010. Base 0x5 with stamp
// 0xFFFFFF is 6 behind, which gives 2^56 - 1. The SOF transaction, its packet, the bus event and
// last_ts must all agree.
TEST(TimeBase, StampsWidenAgainstTheLastSync) {
  const WidenCase cases[] = {
      {0xFFFFF0, 0x000010, 0x1000010},           // the counter wrapped forward
      {0xFFFFF0, 0xFFFFE0, 0xFFFFE0},             // a little before the sync
      {0x1000005, 0xFFFFF0, 0xFFFFF0},            // from just before the wrap
      {0x123456789A, 0x56789A, 0x123456789A},     // equal low bits
      {0x5, 0xFFFFFF, 0xFFFFFFFFFFFFFF},          // before time zero wraps modulo 2^56
      {0x1000000, 0x7FFFFF, 0x17FFFFF},           // 2^23 - 1 ahead
      {0x1000000, 0x800000, 0x800000},            // 2^23 behind
  };
  for (const WidenCase& c : cases) {
    SCOPED_TRACE(c.base);
    Bytes bus;
    traffic::append_bus(bus, c.ts24, 1, 0, 0, 0);
    Bytes stream = concat({sync_record(c.base), sof_group(c.ts24), bus});
    test::ParseResult r = test::parse_in_chunks(stream, 0);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[1].transaction().ts, c.expected);
    EXPECT_EQ(r.records[1].transaction().packets[0].ts, c.expected);
    EXPECT_EQ(r.records[2].bus().ts, c.expected);
    EXPECT_EQ(r.stats.last_ts, c.expected);
  }
}

// Stream of SOF, bus, io, sync, SOF. Before the first sync, transactions and bus events have no
// widened time, though the raw 24-bit stamp is kept. After the sync at 0x5000, the stamp 0x5010
// widens to 0x5010.
TEST(TimeBase, NoTimeBeforeTheFirstSync) {
  Bytes bus;
  traffic::append_bus(bus, 0x20, 1, 0, 0, 0);
  Bytes io;
  traffic::append_io(io, 0x77, 0x05, 0);
  test::ParseResult r = test::parse_in_chunks(concat({sof_group(0x10), bus, io, sync_record(0x5000), sof_group(0x5010)}), 0);
  ASSERT_EQ(r.records.size(), 5u);
  EXPECT_EQ(r.records[0].transaction().ts, std::nullopt);
  EXPECT_EQ(r.records[0].transaction().ts_low24, 0x10u);
  EXPECT_EQ(r.records[1].bus().ts, std::nullopt);
  EXPECT_EQ(r.records[2].io().ts, 0x77u);  // io records carry their own time and never move the base
  EXPECT_EQ(r.records[4].transaction().ts, 0x5010u);
}

// A live parser that is not yet synced drops the first three recognised records, here the three
// syncs, and emits from the fourth on. The dropped syncs leave no trace in the statistics.
TEST(SyncHunting, LiveParserDiscardsThreeRecognisedRecords) {
  ParserOptions live{.keep_payload = false, .require_sync = true, .synced = false};
  Bytes stream = concat({sync_record(0x100), sync_record(0x200), sync_record(0x300), sof_group(0x310)});
  test::ParseResult r = test::parse_in_chunks(stream, 0, live);
  ASSERT_EQ(r.records.size(), 1u);
  // Discarded syncs do not set the time base.
  EXPECT_EQ(r.records[0].transaction().ts, std::nullopt);
  EXPECT_EQ(r.stats.records, 1u);
  EXPECT_EQ(r.stats.sync_records, 0u);
  EXPECT_EQ(r.stats.bytes_in, stream.size());
}

// Stream of sync, unknown, sync, unknown, sync, unknown, sync. The unknowns are not among the
// three recognised records and do not restart the count, so the third unknown and sync 4 are
// emitted.
TEST(SyncHunting, UnknownRecordsNeitherCountNorBreakTheRun) {
  ParserOptions live{.keep_payload = false, .require_sync = true, .synced = false};
  Bytes unknown = test::hex("42 00 00 00 00 00 00 00");
  Bytes stream = concat({sync_record(1), unknown, sync_record(2), unknown, sync_record(3), unknown, sync_record(4)});
  test::ParseResult r = test::parse_in_chunks(stream, 0, live);
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].kind(), RecordKind::Unknown);
  EXPECT_EQ(r.records[1].sync().ts, 4u);
  EXPECT_EQ(r.stats.unknown_records, 1u);  // the two seen while hunting are not counted
}

// Only two recognised records arrive, so the parser is still hunting. The bus speed event and the
// sync's time and usage are ignored: the only change is bytes_in, and speed and ts_base stay
// unset.
TEST(SyncHunting, HuntingParserRecordsChangeOnlyBytesIn) {
  ParserOptions live{.keep_payload = false, .require_sync = true, .synced = false};
  Bytes bus;
  traffic::append_bus(bus, 0, kBusEventSpeed, 0, 2, 9);
  Bytes stream = concat({bus, sync_record(7, 30)});
  RecordParser parser(live);
  EXPECT_TRUE(parser.parse(stream).empty());
  ParserStats expected;
  expected.bytes_in = stream.size();
  EXPECT_EQ(parser.stats(), expected);
  EXPECT_EQ(parser.speed(), std::nullopt);
  EXPECT_EQ(parser.ts_base(), std::nullopt);
}

TEST(SyncHunting, JunkResetsTheRunAndCountsResyncsOnlyWhenSynced) {
  ParserOptions live{.keep_payload = false, .require_sync = true, .synced = false};
  Bytes junk = test::hex("A0 00 00 00");
  // Two recognised, junk (hunting: no resync), three recognised (synced), one emitted,
  // junk (resync), three recognised again, one emitted.
  Bytes stream = concat({sync_record(1), sync_record(2), junk, sync_record(3), sync_record(4), sync_record(5),
                         sync_record(6), junk, junk, sync_record(7), sync_record(8), sync_record(9),
                         sync_record(10)});
  // Trace: the first junk word resets a run of two without a resync, and syncs 3 to 5 bring the
  // parser into sync, so sync 6 is emitted. The double junk counts one resync and two spots, syncs
  // 7 to 9 are dropped, and sync 10 is emitted. That gives three junk spots in all, in every
  // chunking.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}}) {
    test::ParseResult r = test::parse_in_chunks(stream, chunk, live);
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[0].sync().ts, 6u);
    EXPECT_EQ(r.records[1].sync().ts, 10u);
    EXPECT_EQ(r.stats.resyncs, 1u);
    EXPECT_EQ(r.stats.junk_spots, 3u);
  }
}

// With default options no records are dropped after junk, so all three syncs are emitted. Three
// junk words in two runs give three spots of 4 bytes each, but only one resync.
TEST(SyncHunting, WithoutRequireSyncTwoJunkRunsCountOneResync) {
  Bytes junk = test::hex("A0 00 00 00");
  Bytes stream = concat({sync_record(1), junk, sync_record(2), junk, junk, sync_record(3)});
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  EXPECT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.stats.resyncs, 1u);
  EXPECT_EQ(r.stats.junk_spots, 3u);
  EXPECT_EQ(r.stats.junk_bytes, 12u);
}

}  // namespace
}  // namespace zub::proto
