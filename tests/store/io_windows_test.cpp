// IO triggers: query checks in order, the edge rule on both channels, window ends and merging.
#include "store/io_windows.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/io_records.hpp"
#include "support/expect_core_error.hpp"

namespace zub::store {
namespace {

using base::ErrorKind;
using test::io_event;
// The largest uint64_t, used to reach the top of the tick range where window ends and spans must
// saturate.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// In two rows both the channel and the edge are bad, and the channel message is the one expected,
// so the channel is checked before the edge. The edge message shows the text with its blanks
// trimmed but its case kept: " Rising " is refused, not lowered.
TEST(IoTriggerTest, QueryErrorsAreCheckedChannelFirst) {
  struct Row {
    const char* name;
    IoWindowQuery query;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"channel 2", {0, 0, 2, std::nullopt}, "IO channel must be 0 or 1"},
      {"channel before edge", {0, 0, 2, "sideways"}, "IO channel must be 0 or 1"},
      {"capital letter", {0, 0, std::nullopt, " Rising "}, "unknown IO edge `Rising` (use rising, falling or any)"},
      {"unknown", {0, 0, 1, "both"}, "unknown IO edge `both` (use rising, falling or any)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_CORE_ERROR(io_trigger_from_query(row.query), ErrorKind::Config, row.message);
  }
}

// An absent or empty edge gives Any, and blanks around a name are trimmed. Spans go from
// microseconds to ticks at 60 per microsecond: 7 us after gives 420 ticks, while 2^60 us before
// would overflow uint64_t when multiplied by 60, so it saturates to kMax.
TEST(IoTriggerTest, EdgesChannelsAndSpans) {
  struct Row {
    const char* name;
    std::optional<std::string> edge;
    IoEdge expected;
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, IoEdge::Any},     {"empty", "", IoEdge::Any},
      {"any", "any", IoEdge::Any},              {"blanks", "  rising\t", IoEdge::Rising},
      {"falling", "falling", IoEdge::Falling},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(io_trigger_from_query({0, 0, std::nullopt, row.edge}).edge, row.expected);
  }
  const IoTrigger trigger = io_trigger_from_query({uint64_t{1} << 60, 7, 1, std::nullopt});
  EXPECT_EQ(trigger.before_ticks, kMax);
  EXPECT_EQ(trigger.after_ticks, 420u);
  EXPECT_TRUE(trigger.has_channel);
  EXPECT_EQ(trigger.channel, 1);
  // A default query names no channel, so the trigger takes edges on either line.
  EXPECT_FALSE(io_trigger_from_query({}).has_channel);

  // A query counts as empty only when both spans are zero and both channel and edge are absent. An
  // empty edge string, a one-microsecond span or channel 0 each make it non-empty.
  EXPECT_TRUE(is_empty_io_window({}));
  EXPECT_FALSE(is_empty_io_window({0, 0, std::nullopt, ""}));
  EXPECT_FALSE(is_empty_io_window({0, 1, std::nullopt, std::nullopt}));
  EXPECT_FALSE(is_empty_io_window({0, 0, 0, std::nullopt}));
}

TEST(IoTriggerTest, EdgeMatching) {
  // lines: bits 0..1 levels of IO0/IO1, bits 2..3 their change marks.
  const uint8_t io0_falls_io1_rises = 0b1110;  // IO0 low, IO1 high, both changed
  // Bit 0 set: IO0 high. Bit 2 set: IO0 changed. Together they make a rising IO0 edge with IO1
  // unchanged.
  const uint8_t io0_rises = 0b0101;
  // Both levels are high but no change mark is set, so no edge is seen even for Any.
  const uint8_t nothing_changed = 0b0011;
  // Builds a trigger with zero spans; has_channel follows the optional, and channel is 0 when none
  // is given.
  auto trigger = [](IoEdge edge, std::optional<uint8_t> channel) {
    return IoTrigger{0, 0, edge, channel.has_value(), channel.value_or(0)};
  };
  struct Row {
    const char* name;
    IoTrigger trigger;
    uint8_t lines;
    bool matches;
  };
  // Without a channel, either changed line with the wanted edge is enough: the first row matches
  // through IO1 rising while IO0 falls. With a channel, only that line's change mark and level
  // decide.
  const std::vector<Row> rows = {
      {"rising on either, through IO1", trigger(IoEdge::Rising, std::nullopt), io0_falls_io1_rises, true},
      {"rising on IO0 only", trigger(IoEdge::Rising, 0), io0_falls_io1_rises, false},
      {"falling on IO0", trigger(IoEdge::Falling, 0), io0_falls_io1_rises, true},
      {"rising on IO1", trigger(IoEdge::Rising, 1), io0_falls_io1_rises, true},
      {"IO0 rise, IO1 wanted", trigger(IoEdge::Any, 1), io0_rises, false},
      {"IO0 rise, any", trigger(IoEdge::Any, std::nullopt), io0_rises, true},
      {"IO0 rise, falling", trigger(IoEdge::Falling, std::nullopt), io0_rises, false},
      {"no change marks, any", trigger(IoEdge::Any, std::nullopt), nothing_changed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(io_edge_matches(row.trigger, io_event(5, row.lines)), row.matches);
  }
  // A record that is not an IO event never matches, whatever the trigger.
  const proto::CaptureRecord sync(proto::SyncEvent{5, 0}, proto::RawBytes{});
  EXPECT_FALSE(io_edge_matches(trigger(IoEdge::Any, std::nullopt), sync));
}

// Worked ends: start 100 minus 1000 clamps to 0, and the end is 100 + 5 = 105. Start kMax - 3 plus
// 10 clamps to kMax. Spans of kMax on both sides cover the whole range.
TEST(IoWindowTest, WindowEndsSaturate) {
  EXPECT_EQ(io_window_around(IoTrigger{1000, 5, IoEdge::Any, false, 0}, 100), (IoWindow{0, 105}));
  EXPECT_EQ(io_window_around(IoTrigger{0, 10, IoEdge::Any, false, 0}, kMax - 3), (IoWindow{kMax - 3, kMax}));
  EXPECT_EQ(io_window_around(IoTrigger{kMax, kMax, IoEdge::Any, false, 0}, 7), (IoWindow{0, kMax}));
}

// The results come out sorted by start. Windows that overlap, or touch with no tick between them,
// are joined: [10,20] and [21,30] become [10,30]. [10,20] and [22,30] leave tick 21 uncovered and
// stay apart. Contained windows vanish, and at equal starts the largest end wins.
TEST(IoWindowTest, MergeTable) {
  struct Row {
    const char* name;
    std::vector<IoWindow> in;
    std::vector<IoWindow> out;
  };
  const std::vector<Row> rows = {
      {"empty", {}, {}},
      {"one", {{3, 4}}, {{3, 4}}},
      {"touching and apart", {{10, 20}, {21, 30}, {40, 50}}, {{10, 30}, {40, 50}}},
      {"overlap out of order", {{10, 20}, {5, 12}}, {{5, 20}}},
      {"one tick gap", {{10, 20}, {22, 30}}, {{10, 20}, {22, 30}}},
      {"contained", {{0, 100}, {10, 20}, {50, 60}}, {{0, 100}}},
      {"equal starts", {{5, 6}, {5, 9}, {5, 7}}, {{5, 9}}},
      {"end at the largest value", {{kMax - 1, kMax}, {kMax, kMax}, {0, 0}}, {{0, 0}, {kMax - 1, kMax}}},
      {"unsorted chain", {{30, 40}, {0, 10}, {11, 29}}, {{0, 40}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // merge_windows works in place, so each row merges its own copy.
    std::vector<IoWindow> windows = row.in;
    merge_windows(windows);
    EXPECT_EQ(windows, row.out);
  }
}

// Both ends of a window count as inside (10 and 20 are, 9 and 21 are not), and this also holds for
// a window at kMax.
TEST(IoWindowTest, TimestampInsideByBisection) {
  const std::vector<IoWindow> windows = {{10, 20}, {40, 50}, {kMax, kMax}};
  struct Row {
    uint64_t ts;
    bool inside;
  };
  for (const Row& row : std::vector<Row>{{0, false}, {9, false}, {10, true}, {20, true}, {21, false},
                                         {39, false}, {45, true}, {50, true}, {51, false}, {kMax, true}}) {
    SCOPED_TRACE(row.ts);
    EXPECT_EQ(in_windows(windows, row.ts), row.inside);
  }
  EXPECT_FALSE(in_windows({}, 0));
}

// The query is echoed as given: absent fields become JSON null and the edge keeps its blanks. Keys
// come out sorted.
TEST(IoWindowTest, JsonEcho) {
  EXPECT_EQ(io_window_json(std::nullopt), nullptr);
  EXPECT_EQ(io_window_json(IoWindowQuery{}).dump(),
            R"({"after_us":0,"before_us":0,"channel":null,"edge":null})");
  EXPECT_EQ(io_window_json(IoWindowQuery{5, 6, 1, " rising"}).dump(),
            R"({"after_us":6,"before_us":5,"channel":1,"edge":" rising"})");
}

}  // namespace
}  // namespace zub::store
