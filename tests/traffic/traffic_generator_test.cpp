// The traffic generator: determinism, incremental delivery and the traffic it models.
#include <gtest/gtest.h>

#include <map>

#include "proto/names.hpp"
#include "proto/record_parser.hpp"
#include "traffic/stream_clock.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::traffic {
namespace {

using proto::CaptureRecord;
using proto::RecordKind;

Bytes generate(const TrafficOptions& options, size_t bytes) {
  TrafficGenerator generator(options);
  Bytes out;
  generator.generate(out, bytes);
  return out;
}

std::vector<CaptureRecord> parse(const Bytes& stream) {
  proto::RecordParser parser(proto::ParserOptions{.keep_payload = true});
  std::vector<CaptureRecord> records = parser.parse(stream);
  parser.finish(records);
  return records;
}

TEST(TrafficGenerator, SameSeedSameStream) {
  TrafficOptions a;
  a.seed = 5;
  TrafficOptions b = a;
  b.seed = 6;
  EXPECT_EQ(generate(a, 50000), generate(a, 50000));
  EXPECT_NE(generate(a, 50000), generate(b, 50000));
  Bytes stream = generate(a, 50000);
  EXPECT_GE(stream.size(), 50000u);
  EXPECT_EQ(stream.size() % 4, 0u);
}

TEST(TrafficGenerator, ChunksContinueTheSameStream) {
  TrafficOptions options;
  options.seed = 8;
  options.junk_rate = 500;  // hostile bytes too
  options.unknown_rate = 500;
  Bytes whole = generate(options, 300000);
  TrafficGenerator generator(options);
  Bytes chunked;
  Rng sizes(3);
  while (chunked.size() < 250000) generator.next_chunk(chunked, sizes.below(20000));
  ASSERT_LE(chunked.size(), whole.size());
  EXPECT_TRUE(std::equal(chunked.begin(), chunked.end(), whole.begin()));
}

TEST(TrafficGenerator, LeadInAndRealisticMix) {
  TrafficOptions options;
  options.seed = 9;
  options.io_edge_rate = 4000;
  std::vector<CaptureRecord> records = parse(generate(options, 2'000'000));
  ASSERT_GT(records.size(), 100u);
  // Four syncs, then the capture-start bus events.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].kind(), RecordKind::Sync);
  const uint8_t ids[] = {1, 5, 9, 10};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[4 + i].bus().id, ids[i]);
  EXPECT_EQ(records[7].bus().aux & 3, 0);  // high speed

  std::map<std::string, int> seen;
  std::optional<uint64_t> last_sof;
  std::optional<uint64_t> last_sync;
  for (const CaptureRecord& r : records) {
    if (r.kind() == RecordKind::Sync) {
      if (last_sync && r.sync().ts - *last_sync > 16 * 4) {
        EXPECT_LE(r.sync().ts - *last_sync, kTicksPerMs + kTicksPerMicroframe);
      }
      last_sync = r.sync().ts;
      continue;
    }
    if (r.kind() == RecordKind::Io) {
      EXPECT_NE(r.io().lines & 0x0C, 0);  // every io record reports a change
      ++seen["io"];
      continue;
    }
    const proto::Transaction* t = r.if_transaction();
    if (t == nullptr) continue;
    std::string shape;
    for (const proto::TransactionPacket& p : t->packets) shape += std::string(proto::packet_code_name(p.code)) + " ";
    ++seen[shape];
    if (t->packets[0].code == proto::kCodeSof) {
      if (last_sof) {
        EXPECT_EQ(*t->ts - *last_sof, kTicksPerMicroframe);
      }
      last_sof = t->ts;
    }
    if (t->packets.size() >= 2 && t->packets[0].code != proto::kCodeSof) {
      EXPECT_FALSE(t->incomplete) << shape;
    }
    if (t->packets[0].code == proto::kCodeSetup) {
      EXPECT_EQ(t->data_len, 8u);
      EXPECT_TRUE(t->len_nz);
    }
  }
  EXPECT_GT(seen["SOF "], 100);
  EXPECT_GT(seen["IN NAK "], 100);
  EXPECT_GT(seen["IN DATA0 ACK "], 10);
  EXPECT_GT(seen["IN DATA1 ACK "], 10);
  EXPECT_GT(seen["PING ACK "], 10);
  EXPECT_GT(seen["PING NAK "], 1);
  EXPECT_GT(seen["OUT DATA0 NYET "] + seen["OUT DATA1 NYET "], 5);
  EXPECT_GT(seen["SETUP DATA0 ACK "], 0);
  EXPECT_GT(seen["OUT DATA1 ACK "] + seen["OUT DATA0 ACK "], 0);
  EXPECT_GT(seen["IN STALL "], 0);
  EXPECT_GT(seen["io"], 0);
}

TEST(TrafficGenerator, TimesWidenCorrectlyAcrossTheStampWrap) {
  // SOFs only: a second of board time in little stream, so the 24-bit stamps wrap
  // several times; every widened time must be the generator's true clock.
  TrafficOptions options;
  options.seed = 10;
  options.start_ticks = 0xFFFFFF - 100000;
  options.weight_in_nak = options.weight_in_data = options.weight_out = 0;
  options.weight_control = options.weight_stall = options.weight_one_group = 0;
  options.io_edge_rate = options.bus_event_rate = options.overflow_rate = 0;
  TrafficGenerator generator(options);
  Bytes stream;
  generator.generate(stream, 8000 * 28);
  ASSERT_GT(generator.now(), uint64_t{0xFFFFFF} * 3);
  std::vector<CaptureRecord> records = parse(stream);
  uint64_t expected = 0;
  size_t sofs = 0;
  for (const CaptureRecord& r : records) {
    const proto::Transaction* t = r.if_transaction();
    if (t == nullptr) continue;
    ASSERT_TRUE(t->ts.has_value());
    if (sofs++ != 0) {
      ASSERT_EQ(*t->ts, expected);
    }
    expected = *t->ts + kTicksPerMicroframe;
  }
  EXPECT_GT(sofs, 7000u);
}

// At a bus load each microframe carries its share and the bus idles for the rest: the
// stream's bytes follow the load, its times the board's clock, up to the time asked for.
TEST(TrafficGenerator, PacedTrafficCarriesItsLoadOnTheBoardClock) {
  for (uint64_t rate : {uint64_t{1'000'000}, uint64_t{4'000'000}, uint64_t{40'000'000}}) {
    SCOPED_TRACE(rate);
    TrafficOptions options;
    options.seed = 12;
    options.bytes_per_second = rate;
    options.start_ticks = 0xFFFFFF - 1'000'000;  // the 24-bit stamps wrap early on
    TrafficGenerator generator(options);
    const uint64_t until = options.start_ticks + kTicksPerSecond / 5;
    Bytes stream;
    while (!generator.generate_until(stream, until, 16384)) {
    }
    EXPECT_NEAR(static_cast<double>(stream.size()), rate / 5.0, rate / 5.0 * 0.03);
    const std::vector<CaptureRecord> records = parse(stream);
    EXPECT_GT(test::expect_sofs_on_the_clock(records), 1590u);  // 0.2 s of microframes, all there
    std::optional<uint64_t> last_sync;
    uint64_t last_ts = 0;
    for (const CaptureRecord& r : records) {
      if (r.kind() == RecordKind::Sync) {
        if (last_sync && r.sync().ts - *last_sync > 16 * 4) {
          EXPECT_LE(r.sync().ts - *last_sync, kTicksPerMs + kTicksPerMicroframe);
        }
        last_sync = r.sync().ts;
      }
      const std::optional<uint64_t> ts = test::record_ts(r);
      ASSERT_TRUE(ts || r.kind() == RecordKind::Overflow || r.kind() == RecordKind::Dropped);
      if (ts) last_ts = std::max(last_ts, *ts);
    }
    EXPECT_LE(last_ts, until);
    EXPECT_GT(last_ts, until - 2 * kTicksPerMicroframe);
  }
}

// Traffic lost unseen moves time and the frame numbers on in whole microframes, and the
// stream after the gap opens with a sync: its stamps widen right after any gap.
TEST(TrafficGenerator, SkippedTrafficKeepsTheClockAndResyncs) {
  TrafficOptions options;
  options.seed = 13;
  options.bytes_per_second = 4'000'000;
  options.start_ticks = 0xFFFFFF - 100'000;
  TrafficGenerator generator(options);
  Bytes stream;
  EXPECT_TRUE(generator.generate_until(stream, options.start_ticks + 10 * kTicksPerMs, SIZE_MAX));
  const size_t before = stream.size();
  const uint64_t gap_end = options.start_ticks + 1010 * kTicksPerMs + 3000;  // well past 2^23 ticks
  const uint64_t lost = generator.skip_to(gap_end);
  EXPECT_NEAR(static_cast<double>(lost), 4e6, 4e6 * 0.01);
  EXPECT_EQ(generator.skip_to(gap_end), 0u) << "nothing more to lose";
  EXPECT_TRUE(generator.generate_until(stream, gap_end + 10 * kTicksPerMs, SIZE_MAX));

  EXPECT_GT(test::expect_sofs_on_the_clock(parse(stream)), 150u);
  const Bytes tail(stream.begin() + static_cast<std::ptrdiff_t>(before), stream.end());
  const std::vector<CaptureRecord> after = parse(tail);
  ASSERT_FALSE(after.empty());
  ASSERT_EQ(after[0].kind(), RecordKind::Sync);
  EXPECT_GE(after[0].sync().ts, gap_end - kTicksPerMicroframe);
  EXPECT_LE(after[0].sync().ts, gap_end);
}

}  // namespace
}  // namespace zub::traffic
