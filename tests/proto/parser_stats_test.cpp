// Accounting of emitted records in the parser statistics, and the statistics' JSON view.
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/parser_stats.hpp"

namespace zub::proto {
namespace {

using test::Bytes;
using test::concat;

// A default ParserStats renders every counter as 0, both timestamps and the speed as null, and
// speed_name as "unknown". The expected text has its keys in alphabetical order, so a new
// statistic must be added to this string at its sorted place.
TEST(ParserStatsJson, FreshParser) {
  EXPECT_EQ(json::write(parser_stats_json(ParserStats{})),
            R"({"bus_events":0,"bytes_in":0,"crc_errors":0,"data_bytes":0,"data_packets":0,)"
            R"("dropped_packets":0,"dropped_reports":0,"e4_reasons":[0,0,0,0,0,0,0,0],"e5_flags":[0,0,0,0],)"
            R"("group_errors":0,"incomplete":0,"io_events":0,"junk_bytes":0,"junk_spots":0,"last_ts":null,)"
            R"("overflow_reports":0,"packets":0,"pid_errors":0,"records":0,"resyncs":0,"sdram_bytes":0,)"
            R"("sdram_pct":0.0,"sdram_usage":0,"sdram_usage_ts":null,"sof_packets":0,"speed":null,)"
            R"("speed_name":"unknown","sync_records":0,"transaction_errors":0,"transactions":0,)"
            R"("unknown_records":0})");
}

// The derived members come from plain fields: usage 32 gives 4194304 bytes, which is 131072 per
// usage unit, and 50 percent, so usage 64 is the full mark. The loop pins each speed code 0 to 3
// to its name.
TEST(ParserStatsJson, DerivedMembers) {
  ParserStats s;
  s.sdram_usage = 32;
  s.speed = 2;
  s.last_ts = 5;
  nlohmann::json j = parser_stats_json(s);
  EXPECT_EQ(j["sdram_bytes"], 4194304u);
  EXPECT_EQ(j["sdram_pct"], 50.0);
  EXPECT_EQ(j["speed_name"], "low");
  EXPECT_EQ(j["last_ts"], 5u);
  const char* names[] = {"high", "full", "low", "full-pre"};
  for (uint8_t code = 0; code < 4; ++code) {
    s.speed = code;
    EXPECT_EQ(parser_stats_json(s)["speed_name"], names[code]);
  }
}

// One record of each event kind, two dropped reports and one unrecognised record: seven records in
// all. Dropped counts of 0xFFFFFFFF and 1 sum to 0x100000000, so the total must not be held in 32
// bits. The reason and flag arrays are compared whole, so a count landing in the wrong slot fails.
TEST(ParserStatsAccounting, EventRecords) {
  Bytes stream;
  traffic::append_sync(stream, 0x1000, 10, 0);
  traffic::append_io(stream, 0x2000, 0x07, 11);
  traffic::append_bus(stream, 0x1100, kBusEventSpeed, 0, 0x0006, 12);
  const uint8_t gap[4] = {1, 2, 3, 4};
  traffic::append_overflow(stream, 0x81, 5, gap, 13);
  traffic::append_dropped(stream, 0xF3, 0xFFFFFFFF, 200);
  traffic::append_dropped(stream, 0x00, 1, 14);
  traffic::append_raw_record(stream, 0x42, 0, {});
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  const ParserStats& s = r.stats;
  EXPECT_EQ(s.records, 7u);
  EXPECT_EQ(s.sync_records, 1u);
  EXPECT_EQ(s.io_events, 1u);
  EXPECT_EQ(s.bus_events, 1u);
  EXPECT_EQ(s.overflow_reports, 1u);
  EXPECT_EQ(s.dropped_reports, 2u);
  EXPECT_EQ(s.dropped_packets, 0x100000000u);
  EXPECT_EQ(s.unknown_records, 1u);
  EXPECT_EQ(s.e4_reasons, (std::array<uint64_t, 8>{1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(s.e5_flags, (std::array<uint64_t, 4>{1, 1, 0, 0}));
  EXPECT_EQ(s.speed, 2);
  EXPECT_EQ(parser_stats_json(s)["speed_name"], "low");
  // Usage follows the last recognised record that carries one: 10, 11, 12, 13, 200, then 14. The
  // dropped report's 200 is taken and then replaced.
  EXPECT_EQ(s.sdram_usage, 14);  // the unknown record leaves it alone
  EXPECT_EQ(s.sdram_usage_ts, 0x1000u);
  // The bus event is the last record with a time, though earlier than the io record's.
  EXPECT_EQ(s.last_ts, 0x1100u);
  EXPECT_EQ(s.bytes_in, stream.size());
}

// A SOF group with usage 65 follows a sync with usage 20. Appending a dropped report with usage
// 200 then shows that event records skip the range check that transactions get.
TEST(ParserStatsAccounting, UsageRangeAndTimes) {
  traffic::GroupHeader h = test::plain_header(kTypeSof);
  h.usage = 65;
  Bytes high = test::one_packet_group(kCodeSof, 0x2000, 3, h);
  Bytes dropped;
  traffic::append_dropped(dropped, 0, 0, 200);
  Bytes stream = concat({test::sync_record(0x1000, 20), high});
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  EXPECT_EQ(r.stats.sdram_usage, 20);             // 65 is out of range for a transaction ...
  EXPECT_EQ(r.stats.sdram_usage_ts, 0x2000u);     // ... but its time still counts
  EXPECT_EQ(r.stats.last_ts, 0x2000u);
  EXPECT_EQ(r.stats.sof_packets, 1u);
  r = test::parse_in_chunks(concat({stream, dropped}), 0);
  EXPECT_EQ(r.stats.sdram_usage, 200);  // events are not range checked
}

// Boundary table around the limit: 64 is still taken, while 65 and 255 leave the sync's 20 in
// place.
TEST(ParserStatsAccounting, TransactionUsageLimitIsSixtyFourInclusive) {
  struct Row {
    uint8_t usage;
    uint8_t expected;  // after a sync with usage 20
  };
  const Row rows[] = {{0, 0}, {1, 1}, {63, 63}, {64, 64}, {65, 20}, {255, 20}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.usage));
    traffic::GroupHeader h = test::plain_header(kTypeSof);
    h.usage = row.usage;
    const Bytes stream = concat({test::sync_record(0x1000, 20), test::one_packet_group(kCodeSof, 0x2000, 3, h)});
    test::ParseResult r = test::parse_in_chunks(stream, 0);
    EXPECT_EQ(r.stats.sdram_usage, row.expected);
    EXPECT_EQ(r.stats.sdram_usage_ts, 0x2000u);  // taken or not, the transaction's time counts
  }
}

}  // namespace
}  // namespace zub::proto
