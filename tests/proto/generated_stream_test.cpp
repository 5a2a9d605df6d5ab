// The parser over generated traffic: chunking never changes the result, the generator's
// intended records are produced, and corrupting one field moves exactly the right counters.
#include <gtest/gtest.h>

#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/stream_format.hpp"
#include "traffic/rng.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::proto {
namespace {

using test::Bytes;
using traffic::IntendedRecord;
using traffic::TrafficGenerator;
using traffic::TrafficOptions;

Bytes generate(const TrafficOptions& options, size_t bytes, std::vector<IntendedRecord>* oracle = nullptr) {
  TrafficGenerator generator(options);
  generator.set_oracle(oracle);
  Bytes out;
  generator.generate(out, bytes);
  return out;
}

test::ParseResult parse_random_chunks(const Bytes& stream, uint64_t seed, ParserOptions options) {
  RecordParser parser(options);
  test::ParseResult result;
  traffic::Rng rng(seed);
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min<size_t>(stream.size() - at, rng.below(3000));
    parser.parse(std::span<const uint8_t>(stream.data() + at, n), result.records);
    at += n;
  }
  parser.finish(result.records);
  result.stats = parser.stats();
  result.carried = parser.carried_bytes();
  return result;
}

TEST(GeneratedStream, ChunkingDoesNotChangeRecordsOrStatistics) {
  struct Profile {
    const char* name;
    TrafficOptions options;
  };
  TrafficOptions clean;
  clean.seed = 11;
  TrafficOptions scrambled = clean;
  scrambled.seed = 12;
  scrambled.scramble_ignored = true;
  TrafficOptions hostile = clean;
  hostile.seed = 13;
  hostile.junk_rate = 600;
  hostile.truncate_rate = 300;
  hostile.oversize_rate = 300;
  hostile.random_rate = 300;
  hostile.unknown_rate = 600;
  const Profile profiles[] = {{"clean", clean}, {"scrambled", scrambled}, {"hostile", hostile}};
  const ParserOptions parser_options[] = {
      {.keep_payload = false, .require_sync = false, .synced = true},
      {.keep_payload = true, .require_sync = true, .synced = false},
  };
  for (const Profile& p : profiles) {
    SCOPED_TRACE(p.name);
    Bytes stream = generate(p.options, 100000);
    for (const ParserOptions& o : parser_options) {
      SCOPED_TRACE(o.require_sync ? "live" : "file");
      test::ParseResult whole = test::parse_in_chunks(stream, 0, o);
      ASSERT_GT(whole.records.size(), 100u);
      for (size_t chunk : {size_t{1}, size_t{7}}) {
        SCOPED_TRACE(chunk);
        test::ParseResult r = test::parse_in_chunks(stream, chunk, o);
        EXPECT_EQ(r.stats, whole.stats);
        EXPECT_EQ(r.carried, whole.carried);
        ASSERT_EQ(r.records.size(), whole.records.size());
        EXPECT_TRUE(r.records == whole.records);
      }
      test::ParseResult r = parse_random_chunks(stream, 99, o);
      EXPECT_EQ(r.stats, whole.stats);
      EXPECT_TRUE(r.records == whole.records);
      // Every byte is a record's, a junk byte, or still waiting (hunting drops the rest).
      uint64_t raw = 0;
      for (const CaptureRecord& rec : whole.records) raw += rec.raw().size();
      if (!o.require_sync) {
        EXPECT_EQ(raw + whole.stats.junk_bytes + whole.carried, stream.size());
      }
    }
  }
}

TEST(GeneratedStream, ParserProducesTheIntendedRecords) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    TrafficOptions options;
    options.seed = seed;
    options.scramble_ignored = seed == 2;
    options.unknown_rate = seed == 3 ? 3000 : 0;
    options.io_edge_rate = 5000;
    options.bus_event_rate = 2000;
    options.overflow_rate = 8000;
    std::vector<IntendedRecord> oracle;
    Bytes stream = generate(options, 300000, &oracle);
    test::ParseResult r = test::parse_in_chunks(stream, 4096);
    ASSERT_EQ(r.records.size(), oracle.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < oracle.size(); ++i) {
      ASSERT_EQ(r.records[i].kind(), oracle[i].kind) << i;
      ASSERT_EQ(oracle[i].offset, offset) << i;
      ASSERT_EQ(r.records[i].raw().size(), oracle[i].size) << i;
      ASSERT_TRUE(std::equal(r.records[i].raw().begin(), r.records[i].raw().end(), stream.begin() + offset));
      offset += oracle[i].size;
    }
    EXPECT_EQ(offset, stream.size());
    EXPECT_EQ(r.stats.junk_spots, 0u);
    EXPECT_EQ(r.stats.resyncs, 0u);
    EXPECT_EQ(r.stats.unknown_records > 0, seed == 3);
    EXPECT_GT(r.stats.io_events, 0u);
    EXPECT_GT(r.stats.bus_events, 0u);
    EXPECT_GT(r.stats.overflow_reports, 0u);
    EXPECT_EQ(r.stats.speed, 0);  // the lead-in announces high speed
    // Syncs come often enough that every widened time is the generator's true clock:
    // records appear in time order.
    uint64_t last = 0;
    for (const CaptureRecord& rec : r.records) {
      if (const Transaction* t = rec.if_transaction()) {
        ASSERT_TRUE(t->ts.has_value());
        EXPECT_GE(*t->ts, last);
        last = *t->ts;
      }
    }
  }
}

// The first intended record after the lead-in for which `match` holds.
template <typename Match>
size_t find_record(const std::vector<IntendedRecord>& oracle, const Bytes& stream, Match match) {
  for (size_t i = 16; i < oracle.size(); ++i) {
    if (match(oracle[i], stream.data() + oracle[i].offset)) return i;
  }
  throw std::runtime_error("no such record");
}

// A sync whose time bytes make the parser's 4-byte steps through it predictable: the word
// at +4 reads as a length beyond the limit (junk), the one at +8 as an 8-byte unknown record.
size_t find_plain_sync(const std::vector<IntendedRecord>& oracle, const Bytes& stream) {
  return find_record(oracle, stream, [](const IntendedRecord& r, const uint8_t* p) {
    uint8_t type8 = p[8];
    bool recognised = type8 == kTypeGroup || (type8 >= kTypeSync && type8 <= kTypeDropped);
    return r.kind == RecordKind::Sync && (p[8] | p[9] << 8) > 4096 && !recognised && p[12] == 0 && p[13] == 0;
  });
}

// After damage to record `index`: what came before is unchanged, the damaged record's bytes
// became `junk_steps` junk steps plus one 8-byte unknown record, and everything after is
// unchanged again.
void expect_replaced_by_junk_and_unknown(const test::ParseResult& before, const test::ParseResult& after,
                                         size_t index, uint64_t junk_steps) {
  ASSERT_EQ(after.records.size(), before.records.size());
  for (size_t i = 0; i < before.records.size(); ++i) {
    if (i == index) {
      EXPECT_EQ(after.records[i].kind(), RecordKind::Unknown);
      EXPECT_EQ(after.records[i].raw().size(), 8u);
    } else {
      ASSERT_EQ(after.records[i], before.records[i]) << i;
    }
  }
  EXPECT_EQ(after.stats.junk_spots, junk_steps);
  EXPECT_EQ(after.stats.junk_bytes, 4 * junk_steps);
  EXPECT_EQ(after.stats.resyncs, 1u);
  EXPECT_EQ(after.stats.unknown_records, 1u);
  EXPECT_EQ(after.stats.sync_records, before.stats.sync_records - 1);
  EXPECT_EQ(after.stats.transactions, before.stats.transactions);
}

struct Parsed {
  test::ParseResult result;
  std::vector<IntendedRecord> oracle;
  Bytes stream;
};

Parsed clean_stream(uint64_t seed) {
  Parsed p;
  TrafficOptions options;
  options.seed = seed;
  // Bits 24..31 of the clock stay 0x34 for the whole stream (see find_plain_sync).
  options.start_ticks = 0x123456789A;
  p.stream = generate(options, 400000, &p.oracle);
  p.result = test::parse_in_chunks(p.stream, 0);
  return p;
}

TEST(ByteSurgery, SyncWithAWrongLengthIsSkippedInJunkSteps) {
  Parsed before = clean_stream(21);
  size_t index = find_plain_sync(before.oracle, before.stream);
  Bytes stream = before.stream;
  stream[before.oracle[index].offset + 4] = 4;  // L 8 -> 4
  expect_replaced_by_junk_and_unknown(before.result, test::parse_in_chunks(stream, 0), index, 2);
}

TEST(ByteSurgery, OversizedEventLengthIsJunk) {
  Parsed before = clean_stream(24);
  size_t index = find_plain_sync(before.oracle, before.stream);
  Bytes stream = before.stream;
  stream[before.oracle[index].offset + 4] = 0x01;
  stream[before.oracle[index].offset + 5] = 0x10;  // L 4097
  expect_replaced_by_junk_and_unknown(before.result, test::parse_in_chunks(stream, 0), index, 2);
}

TEST(ByteSurgery, GroupWithAWrongPacketCountEndsItsTransactionEarly) {
  Parsed before = clean_stream(22);
  // A bulk IN with 512 data bytes: token (24), data (536) and handshake (20) groups.
  size_t index = find_record(before.oracle, before.stream, [](const IntendedRecord& r, const uint8_t* p) {
    return r.kind == RecordKind::Transaction && r.size == 580 && (p[12] & 0x3F) == kCodeIn;
  });
  Bytes stream = before.stream;
  size_t data_group = before.oracle[index].offset + 24;
  ASSERT_EQ(stream[data_group], kTypeGroup);
  stream[data_group + 6] = 2;
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  EXPECT_EQ(r.stats.resyncs, 1u);
  EXPECT_GE(r.stats.junk_spots, 1u);
  // Everything before is unchanged; the token was emitted on its own, still incomplete,
  // before the first junk step.
  for (size_t i = 0; i < index; ++i) ASSERT_EQ(r.records[i], before.result.records[i]);
  EXPECT_EQ(r.records[index].transaction().packets.size(), 1u);
  EXPECT_TRUE(r.records[index].transaction().incomplete);
  EXPECT_GE(r.stats.incomplete, before.result.stats.incomplete + 1);
  // Every byte is still accounted for, and the parser finds its way back.
  uint64_t raw = 0;
  for (const CaptureRecord& rec : r.records) raw += rec.raw().size();
  EXPECT_EQ(raw + r.stats.junk_bytes, stream.size());
  EXPECT_EQ(r.records.back(), before.result.records.back());
}

TEST(ByteSurgery, JunkWordBetweenRecordsCostsOneStep) {
  Parsed before = clean_stream(23);
  const IntendedRecord& target = before.oracle[before.oracle.size() / 2];
  Bytes stream = before.stream;
  const uint8_t junk[4] = {0xA0, 0x00, 0x00, 0x00};
  stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(target.offset), junk, junk + 4);
  test::ParseResult r = test::parse_in_chunks(stream, 0);
  EXPECT_EQ(r.records, before.result.records);
  EXPECT_EQ(r.stats.junk_spots, 1u);
  EXPECT_EQ(r.stats.junk_bytes, 4u);
  EXPECT_EQ(r.stats.resyncs, 1u);
  // A live parser hunts again after the junk: the next three recognised records (groups or
  // events) are lost, and from then on it agrees with the undamaged stream.
  ParserOptions live{.keep_payload = false, .require_sync = true, .synced = false};
  test::ParseResult lr = test::parse_in_chunks(stream, 0, live);
  test::ParseResult lb = test::parse_in_chunks(before.stream, 0, live);
  EXPECT_EQ(lr.stats.resyncs, 1u);
  EXPECT_LT(lr.stats.records, lb.stats.records);
  EXPECT_GE(lr.stats.records + 3, lb.stats.records);
  for (size_t i = 1; i <= 100; ++i) {
    ASSERT_EQ(lr.records[lr.records.size() - i], lb.records[lb.records.size() - i]);
  }
}

}  // namespace
}  // namespace zub::proto
