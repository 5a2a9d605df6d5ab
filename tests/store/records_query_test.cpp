// The live records query: since and tail, limits and their defaults, the saved or given
// filter, events, IO windows, and the reply's exact form.
#include "store/records_query.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/capture_config.hpp"
#include "config/config_store.hpp"
#include "json/writer.hpp"
#include "proto/record_json.hpp"
#include "store/io_records.hpp"
#include "support/expect_core_error.hpp"

namespace zub::store {
namespace {

using base::ErrorKind;
using proto::CaptureRecord;
using test::io_event;

// Builds a transaction at `addr`. With a nonzero `payload` it gets one DATA0 packet carrying that
// many 0xAB bytes; with 0 it has no packets and no raw bytes.
CaptureRecord transaction(std::optional<uint64_t> ts, uint8_t addr, uint16_t payload = 0) {
  proto::Transaction t;
  t.ts = ts;
  t.addr = addr;
  std::vector<uint8_t> raw(payload, 0xAB);
  if (payload > 0) {
    proto::TransactionPacket& p = t.packets.append();
    p.code = 0x03;  // DATA0
    p.len = payload;
    p.has_payload = true;
    t.data_len = payload;
  }
  return CaptureRecord(std::move(t), std::span<const uint8_t>(raw));
}

// Event records of each kind. The bus event may lack a timestamp, and the overflow event carries
// none.
CaptureRecord sync_event(uint64_t ts) { return CaptureRecord(proto::SyncEvent{ts, 0}, proto::RawBytes{}); }
CaptureRecord bus_event(std::optional<uint64_t> ts) {
  proto::BusEvent bus;
  bus.ts = ts;
  return CaptureRecord(bus, proto::RawBytes{});
}
CaptureRecord overflow_event() { return CaptureRecord(proto::OverflowEvent{}, proto::RawBytes{}); }

constexpr uint8_t kIo0Rising = 0x05;   // IO0 changed, now high
constexpr uint8_t kIo0Falling = 0x04;  // IO0 changed, now low
// 0x0A sets bit 1 (IO1 high) and bit 3 (IO1 changed): a rising IO1 edge.
constexpr uint8_t kIo1Rising = 0x0A;

// A ring built with capacity 0 gets the 1 MiB floor, as the replies' capacity_bytes of 1048576
// show. The default config starts without a saved filter.
class RecordsQueryTest : public ::testing::Test {
 protected:
  // Each call pushes one batch, and numbering starts at 1 in a fresh ring.
  void push(std::vector<CaptureRecord> records) { ring_.push_batch(std::move(records)); }

  // Ten transactions, addr 1 and 2 alternating, at ts 1000, 2000, ... (seq 1..10).
  void push_transactions() {
    std::vector<CaptureRecord> records;
    // With 1 + i % 2, i = 1 gives addr 2 and i = 2 gives addr 1. So odd numbers carry addr 2 and
    // even numbers addr 1.
    for (uint64_t i = 1; i <= 10; ++i) records.push_back(transaction(i * 1000, static_cast<uint8_t>(1 + i % 2)));
    push(std::move(records));
  }

  // The reply goes through its text and back, so the checks see what a client would parse.
  nlohmann::json query(const RecordsQuery& q) const {
    std::string out;
    write_records_reply(out, select_records(ring_, config_, q));
    return nlohmann::json::parse(out);
  }

  static std::vector<uint64_t> seqs(const nlohmann::json& reply) {
    std::vector<uint64_t> out;
    for (const nlohmann::json& record : reply["records"]) out.push_back(record["seq"].get<uint64_t>());
    return out;
  }

  LiveRing ring_{0};
  config::CaptureConfig config_;
};

// Members come in sorted order. "limit" shows the effective default of 500, not the absent
// request. "filter" and "io_window" are null when the query gives none and no filter is saved.
TEST_F(RecordsQueryTest, EmptyRingReplyExactly) {
  std::string out;
  write_records_reply(out, select_records(ring_, config_, RecordsQuery{}));
  EXPECT_EQ(out,
            R"({"filter":null,"include_events":false,"io_window":null,"limit":500,"records":[],"returned":0,)"
            R"("ring":{"bytes":0,"capacity_bytes":1048576,"count":0,"evicted":0,"first_seq":1,"next_seq":1},)"
            R"("truncated":false})");
  // Members of the caller's go into their sorted places; the reply's own names win.
  out.clear();
  // The caller's "limit": 3 loses to the reply's own 500, while "ok" and "zz" take their sorted
  // places.
  write_records_reply(out, select_records(ring_, config_, RecordsQuery{}),
                      nlohmann::json{{"ok", true}, {"limit", 3}, {"zz", 1}});
  EXPECT_EQ(out,
            R"({"filter":null,"include_events":false,"io_window":null,"limit":500,"ok":true,"records":[],)"
            R"("returned":0,"ring":{"bytes":0,"capacity_bytes":1048576,"count":0,"evicted":0,"first_seq":1,)"
            R"("next_seq":1},"truncated":false,"zz":1})");
}

// Each record's view is proto::record_to_json with 256 data bytes plus its "seq". "ring" is the
// status JSON of the ring at query time.
TEST_F(RecordsQueryTest, RecordsCarryTheirViewWithSeqAndTheRingStatus) {
  push({transaction(5000, 3, 10), io_event(6000, kIo0Rising)});
  RecordsQuery q;
  q.include_events = true;
  const nlohmann::json reply = query(q);
  ASSERT_EQ(reply["records"].size(), 2u);
  nlohmann::json expected = proto::record_to_json(transaction(5000, 3, 10), 256);
  expected["seq"] = 1;
  EXPECT_EQ(reply["records"][0], expected);
  expected = proto::record_to_json(io_event(6000, kIo0Rising), 256);
  expected["seq"] = 2;
  EXPECT_EQ(reply["records"][1], expected);
  EXPECT_EQ(reply["ring"], ring_status_json(ring_.ring_status()));
}

// The reply's text is exactly each record's own view with its "seq", in order, between the
// other members, also around the members a caller adds before and after "records".
TEST_F(RecordsQueryTest, ReplyTextIsEachRecordsViewInOrder) {
  // Every record kind, including ones without a timestamp, and payloads of 5, 40 and 300 bytes on
  // both sides of the 256-byte default.
  std::vector<CaptureRecord> records = {transaction(1000, 1),        transaction(2000, 2, 5),
                                        transaction(std::nullopt, 3, 40), transaction(4000, 4, 300),
                                        sync_event(5000),              io_event(6000, kIo1Rising),
                                        bus_event(std::nullopt),       overflow_event()};
  push(records);
  RecordsQuery q;
  q.include_events = true;
  std::string views;
  // The ring numbers from 1, so record i is shown with seq i + 1.
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) views.push_back(',');
    proto::append_record_json(views, records[i], 256, i + 1);
  }
  std::string ring;
  json::write_to(ring, ring_status_json(ring_.ring_status()));
  std::string out;
  write_records_reply(out, select_records(ring_, config_, q), nlohmann::json{{"ok", true}, {"zz", "last"}});
  EXPECT_EQ(out, R"({"filter":null,"include_events":true,"io_window":null,"limit":500,"ok":true,"records":[)" +
                     views + R"(],"returned":8,"ring":)" + ring + R"(,"truncated":false,"zz":"last"})");
}

// An absent limit is 500, zero is raised to 1, and anything above 100000 is capped. "truncated" is
// true whenever the number returned reaches the effective limit, even when exactly all 10 fit. It
// is false only when fewer come back than the limit allows.
TEST_F(RecordsQueryTest, LimitsAndTruncation) {
  push_transactions();
  struct Row {
    const char* name;
    std::optional<uint64_t> limit;
    uint64_t effective;
    size_t returned;
    bool truncated;
  };
  const std::vector<Row> rows = {
      {"absent", std::nullopt, 500, 10, false}, {"zero", 0, 1, 1, true},
      {"three", 3, 3, 3, true},                 {"exactly all", 10, 10, 10, true},
      {"above all", 11, 11, 10, false},         {"above the cap", 250'000, 100'000, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordsQuery q;
    q.limit = row.limit;
    const nlohmann::json reply = query(q);
    EXPECT_EQ(reply["limit"], row.effective);
    EXPECT_EQ(reply["returned"], row.returned);
    EXPECT_EQ(reply["records"].size(), row.returned);
    EXPECT_EQ(reply["truncated"], row.truncated);
  }
}

// since is an inclusive lower bound on seq, and 0 behaves like 1. tail takes the newest `limit`
// records, lists them oldest first, and ignores since whatever its value.
TEST_F(RecordsQueryTest, SinceAndTail) {
  push_transactions();
  struct Row {
    const char* name;
    std::optional<uint64_t> since;
    bool tail;
    std::optional<uint64_t> limit;
    std::vector<uint64_t> seqs;
  };
  const std::vector<Row> rows = {
      {"oldest first", std::nullopt, false, 3, {1, 2, 3}},
      {"since includes its number", 4, false, 3, {4, 5, 6}},
      {"since zero", 0, false, 2, {1, 2}},
      {"since the oldest", 1, false, 2, {1, 2}},
      {"since one past the oldest", 2, false, 3, {2, 3, 4}},
      {"since the last", 10, false, std::nullopt, {10}},
      {"since above every number", 11, false, std::nullopt, {}},
      {"since far above", UINT64_MAX, false, std::nullopt, {}},
      {"tail takes the newest, oldest first", std::nullopt, true, 3, {8, 9, 10}},
      {"tail ignores since", 9, true, 4, {7, 8, 9, 10}},
      {"tail ignores a since above all", 50, true, 2, {9, 10}},
      {"tail beyond the ring", std::nullopt, true, 20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordsQuery q;
    q.since = row.since;
    q.tail = row.tail;
    q.limit = row.limit;
    EXPECT_EQ(seqs(query(q)), row.seqs);
  }
}

// Four records of 300 KiB already pass 1 MiB, so the oldest are evicted. The test reads first_seq
// from the status and does not assume it.
TEST_F(RecordsQueryTest, SinceBelowTheOldestEntryAfterEviction) {
  // Records of 300 KiB evict each other from the 1 MiB ring.
  std::vector<uint8_t> raw(300 * 1024, 0);
  for (int i = 0; i < 6; ++i) push({CaptureRecord(proto::UnknownRecord{}, std::span<const uint8_t>(raw))});
  ASSERT_GT(ring_.ring_status().first_seq, 1u);
  const uint64_t first = ring_.ring_status().first_seq;
  RecordsQuery q;
  q.include_events = true;
  // A since below the oldest kept number starts at the oldest record still in the ring.
  q.since = 1;
  std::vector<uint64_t> expected;
  for (uint64_t seq = first; seq <= 6; ++seq) expected.push_back(seq);
  EXPECT_EQ(seqs(query(q)), expected);
  q.since = first + 1;
  expected.erase(expected.begin());
  EXPECT_EQ(seqs(query(q)), expected) << "one past the oldest";
  q.since = first;
  expected.insert(expected.begin(), first);
  EXPECT_EQ(seqs(query(q)), expected);
  q.since = 6;
  EXPECT_EQ(seqs(query(q)), std::vector<uint64_t>{6});
}

// The saved filter is config_.sw_filter, and a given filter replaces it. A given filter that is
// empty or only blanks removes filtering altogether. A blank saved filter counts as none. The echo
// is the given text exactly, blanks included. A saved filter that does not compile is never used
// while the query gives one of its own, even a blank one.
TEST_F(RecordsQueryTest, SavedOrGivenFilter) {
  push_transactions();  // even seq: addr 1; odd seq: addr 2
  struct Row {
    const char* name;
    std::optional<std::string> saved;
    std::optional<std::string> given;
    nlohmann::json echoed;
    std::vector<uint64_t> seqs;
  };
  const std::vector<Row> rows = {
      {"none", std::nullopt, std::nullopt, nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"saved", "addr == 2", std::nullopt, "addr == 2", {1, 3, 5, 7, 9}},
      {"given replaces saved", "addr == 2", "addr == 1", "addr == 1", {2, 4, 6, 8, 10}},
      {"blank given drops saved", "addr == 2", " \t ", nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"empty given drops saved", "addr == 2", "", nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"blank saved", " ", std::nullopt, nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"echoed with its blanks", std::nullopt, "  addr == 1\n", "  addr == 1\n", {2, 4, 6, 8, 10}},
      {"bad saved, own filter", "addr ==", "addr == 2", "addr == 2", {1, 3, 5, 7, 9}},
      {"bad saved, own blank filter", "addr ==", "", nullptr, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.sw_filter = row.saved;
    RecordsQuery q;
    q.filter = row.given;
    const nlohmann::json reply = query(q);
    EXPECT_EQ(reply["filter"], row.echoed);
    EXPECT_EQ(seqs(reply), row.seqs);
  }
}

// The given filter has two leading blanks, yet both it and the saved one report column 5, so
// leading blanks do not shift the column.
TEST_F(RecordsQueryTest, FilterThatDoesNotCompileFailsTheQuery) {
  push_transactions();
  RecordsQuery q;
  q.filter = "  addr = 5";
  EXPECT_CORE_ERROR(select_records(ring_, config_, q), ErrorKind::Config,
                    "software filter: filter error at column 5: unexpected character '='");
  // A saved one fails every query without a filter of its own.
  config_.sw_filter = "addr = 5";
  EXPECT_CORE_ERROR(select_records(ring_, config_, RecordsQuery{}), ErrorKind::Config,
                    "software filter: filter error at column 5: unexpected character '='");

  // One that would compile, one byte beyond the length bound, given or saved.
  const std::string too_long = "addr == 1 || dir == '" + std::string(16'363, 'x') + "'";
  ASSERT_EQ(too_long.size(), 16'385u);
  const std::string refusal = "software filter: filter error at column 16385: expression longer than 16384 bytes";
  q.filter = too_long;
  EXPECT_CORE_ERROR(select_records(ring_, config_, q), ErrorKind::Config, refusal);
  config_.sw_filter = too_long;
  EXPECT_CORE_ERROR(select_records(ring_, config_, RecordsQuery{}), ErrorKind::Config, refusal);
}

// Without include_events only the transactions (1 and 6) come back. With it every event is kept
// even when a filter is set: addr == 2 drops only transaction 1.
TEST_F(RecordsQueryTest, EventsOnlyWithIncludeEventsAndNeverFiltered) {
  push({transaction(1000, 1), sync_event(1500), io_event(1600, kIo0Rising), bus_event(std::nullopt),
        overflow_event(), transaction(2000, 2)});
  RecordsQuery q;
  EXPECT_EQ(seqs(query(q)), (std::vector<uint64_t>{1, 6}));
  q.include_events = true;
  EXPECT_EQ(seqs(query(q)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  q.filter = "addr == 2";
  const nlohmann::json reply = query(q);
  EXPECT_EQ(seqs(reply), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(reply["include_events"], true);
}

// The payload is 5000 bytes. An absent max_data shows 256 bytes, 0 shows none, and 9000 is capped
// to 4096. Each row shows fewer than 5000 bytes, so data_truncated is always true here.
TEST_F(RecordsQueryTest, MaxDataDefaultsAndCaps) {
  push({transaction(1000, 1, 5000)});
  struct Row {
    const char* name;
    std::optional<uint64_t> max_data;
    size_t shown;
  };
  const std::vector<Row> rows = {{"absent", std::nullopt, 256}, {"zero", 0, 0}, {"ten", 10, 10}, {"capped", 9000, 4096}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordsQuery q;
    q.max_data = row.max_data;
    const nlohmann::json packet = query(q)["records"][0]["packets"][0];
    EXPECT_EQ(packet["data_hex"].get<std::string>().size(), 2 * row.shown);
    EXPECT_EQ(packet["data_truncated"], true);
  }
}

// Each edge gets [edge - 60, edge + 60]: [9940,10060] and [10040,10160] overlap into one. With a
// window, the transaction without a timestamp (5) and the event without one (10) are left out.
// Matching edges (4, 7) stay even without include_events, but other events inside the windows (3,
// 6) need it. With zero spans and edge " rising ", each matching edge on either line is its own
// window (4, 7, 12).
TEST_F(RecordsQueryTest, IoWindows) {
  // Windows of 1 us (60 ticks) around the rising IO0 edges at 10000 and 10100: [9940, 10160].
  push({transaction(9000, 1),                 // 1: outside
        transaction(9940, 1),                 // 2: start of the window
        sync_event(9950),                     // 3: event inside
        io_event(10000, kIo0Rising),          // 4: matching edge
        transaction(std::nullopt, 1),         // 5: no timestamp
        io_event(10050, kIo0Falling),         // 6: IO event that does not match, inside
        io_event(10100, kIo0Rising),          // 7: matching edge
        transaction(10160, 2),                // 8: end of the window
        transaction(10161, 1),                // 9: just outside
        bus_event(std::nullopt),              // 10: event without a timestamp
        sync_event(50000),                    // 11: event outside
        io_event(90000, kIo1Rising)});        // 12: IO1 edge
  struct Row {
    const char* name;
    uint64_t before_us;
    uint64_t after_us;
    int channel;       // -1: absent
    const char* edge;  // null: absent
    bool include_events;
    const char* filter;  // null: absent
    std::vector<uint64_t> seqs;
  };
  const std::vector<Row> rows = {
      {"empty window is no trigger", 0, 0, -1, nullptr, false, nullptr, {1, 2, 5, 8, 9}},
      {"edges and windows", 1, 1, 0, "rising", false, nullptr, {2, 4, 7, 8}},
      {"with events inside the windows", 1, 1, 0, "rising", true, nullptr, {2, 3, 4, 6, 7, 8}},
      {"filter applies to transactions only", 1, 1, 0, "rising", true, "addr == 2", {3, 4, 6, 7, 8}},
      {"no matching edge selects nothing", 1, 1, 1, "falling", true, nullptr, {}},
      {"edge only, zero spans", 0, 0, -1, " rising ", false, nullptr, {4, 7, 12}},
      {"IO1 only", 0, 0, 1, nullptr, true, nullptr, {12}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Channel and edge stay absent unless the row gives them, so the zero-span row with neither
    // makes an empty query and no trigger.
    IoWindowQuery window{row.before_us, row.after_us, std::nullopt, std::nullopt};
    if (row.channel >= 0) window.channel = static_cast<uint8_t>(row.channel);
    if (row.edge) window.edge = row.edge;
    RecordsQuery q;
    q.io_window = window;
    q.include_events = row.include_events;
    if (row.filter) q.filter = row.filter;
    const nlohmann::json reply = query(q);
    EXPECT_EQ(seqs(reply), row.seqs);
    // The reply echoes the query exactly as io_window_json renders it, not the parsed trigger.
    EXPECT_EQ(reply["io_window"], io_window_json(window));
  }
}

// Zero spans make the window [1000,1000]. The transaction at 1000 is kept, while those at 999 and
// 1001 are not. The sync event at 1000 needs include_events.
TEST_F(RecordsQueryTest, EdgeOnlyTriggerKeepsRecordsAtTheEdgeTime) {
  push({transaction(999, 1), io_event(1000, kIo0Falling), transaction(1000, 1), sync_event(1000), transaction(1001, 1)});
  RecordsQuery q;
  q.io_window = IoWindowQuery{0, 0, std::nullopt, "falling"};
  EXPECT_EQ(seqs(query(q)), (std::vector<uint64_t>{2, 3}));
  q.include_events = true;
  EXPECT_EQ(seqs(query(q)), (std::vector<uint64_t>{2, 3, 4}));
}

// Bad IO window queries fail select_records with the same Config messages that
// io_trigger_from_query gives.
TEST_F(RecordsQueryTest, InvalidIoWindowFails) {
  push_transactions();
  RecordsQuery q;
  q.io_window = IoWindowQuery{0, 0, 2, "sideways"};
  EXPECT_CORE_ERROR(select_records(ring_, config_, q), ErrorKind::Config, "IO channel must be 0 or 1");
  q.io_window = IoWindowQuery{0, 0, std::nullopt, " Rising"};
  EXPECT_CORE_ERROR(select_records(ring_, config_, q), ErrorKind::Config,
                    "unknown IO edge `Rising` (use rising, falling or any)");
}

// A span of 2 us after gives 120 ticks, so windows are [100,220] and [5000,5120]. The 0x03 event
// at 200 has both levels high but no change mark.
TEST_F(RecordsQueryTest, WindowsFromRingAndRecordMatches) {
  push({io_event(100, kIo0Rising), transaction(150, 1), io_event(5000, kIo1Rising), io_event(200, 0x03)});
  const IoTrigger trigger = io_trigger_from_query({0, 2, std::nullopt, std::nullopt});
  // Edges without a changed mark give no window; the order is the ring's.
  EXPECT_EQ(windows_from_ring(ring_.snapshot(), trigger), (std::vector<IoWindow>{{100, 220}, {5000, 5120}}));
  const std::optional<IoTrigger> with(trigger);
  const std::optional<std::vector<IoWindow>> none_left(std::vector<IoWindow>{});
  // With a trigger and no windows left, a matching IO edge still matches, but a transaction at ts
  // 7 does not. Without a trigger, an event passes only when the include_events argument is true.
  EXPECT_TRUE(record_matches(io_event(7, kIo0Rising), with, none_left, false, nullptr));
  EXPECT_FALSE(record_matches(transaction(7, 1), with, none_left, false, nullptr));
  EXPECT_FALSE(record_matches(sync_event(7), std::nullopt, std::nullopt, false, nullptr));
  EXPECT_TRUE(record_matches(sync_event(7), std::nullopt, std::nullopt, true, nullptr));
}

// The ConfigStore overload takes the saved filter from the store and echoes it in
// selection.filter.
TEST(RecordsQueryStoreTest, UsesTheStoreSavedFilter) {
  LiveRing ring(0);
  ring.push_batch({transaction(1, 1), transaction(2, 2)});
  config::ConfigStore store;
  store.update([](config::CaptureConfig& config) { config.sw_filter = "addr == 2"; });
  const RecordsSelection selection = select_records(ring, store, RecordsQuery{});
  ASSERT_EQ(selection.entries.size(), 1u);
  EXPECT_EQ(selection.entries[0].seq, 2u);
  EXPECT_EQ(selection.filter, "addr == 2");
}

// Queries running while a writer pushes and evicts see whole lists in order: consecutive
// numbers, each number on its own record (record j of a list has time j and is numbered
// 50 * list + j + 1), and filter results that match the records shown.
TEST(RecordsQueryConcurrencyTest, QueriesDuringPushesSeeConsistentSelections) {
  // 400 lists of 50 records, each with a 64-byte payload, go into a ring with the 1 MiB floor, so
  // the ring evicts while queries run.
  LiveRing ring(0);
  const config::CaptureConfig config;
  constexpr int kLists = 400;
  std::thread writer([&] {
    for (int i = 0; i < kLists; ++i) {
      std::vector<CaptureRecord> list;
      // Odd j gives addr 1, so within each list every other record passes the filter.
      for (uint64_t j = 0; j < 50; ++j) list.push_back(transaction(j, static_cast<uint8_t>(j % 2), 64));
      ring.push_batch(std::move(list));
    }
  });
  RecordsQuery q;
  q.tail = true;
  q.limit = 40;
  q.filter = "addr == 1";
  RecordsQuery from;
  from.limit = 120;
  for (int round = 0; round < 200; ++round) {
    const RecordsSelection selection = select_records(ring, config, q);
    std::string out;
    write_records_reply(out, selection);
    const nlohmann::json reply = nlohmann::json::parse(out);
    EXPECT_EQ(reply["returned"], selection.entries.size());
    uint64_t previous = 0;
    for (const nlohmann::json& record : reply["records"]) {
      EXPECT_EQ(record["addr"], 1);
      // Record j of list n is numbered 50 * n + j + 1, so (seq - 1) % 50 gives back its time j.
      EXPECT_EQ(record["ts"], (record["seq"].get<uint64_t>() - 1) % 50);
      EXPECT_LT(previous, record["seq"].get<uint64_t>());
      previous = record["seq"];
    }
    // Lists of 50 alternate addresses, so within the newest 80 numbers every other one is taken.
    if (selection.entries.size() == 40) {
      // Forty addr-1 records at every other number span 2 * 39 = 78 from first to last.
      EXPECT_EQ(selection.entries.back().seq - selection.entries.front().seq, 78u);
    }
    // Forward from a number that was inside the ring: consecutive numbers from there, or from
    // the oldest one left should the ring have moved past it meanwhile.
    from.since = selection.ring.first_seq + 7;
    const RecordsSelection forward = select_records(ring, config, from);
    // The forward query starts at since, or at the ring's oldest record once eviction has passed
    // since.
    const uint64_t start = std::max(*from.since, forward.ring.first_seq);
    for (size_t i = 0; i < forward.entries.size(); ++i) {
      EXPECT_EQ(forward.entries[i].seq, start + i);
      EXPECT_EQ(forward.entries[i].record->transaction().ts, (start + i - 1) % 50);
    }
  }
  writer.join();
}

}  // namespace
}  // namespace zub::store
