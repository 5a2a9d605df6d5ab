// Record JSON view: exact texts, payload cutting and the name tables.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/stream_writer.hpp"
#include "parse_helpers.hpp"
#include "proto/names.hpp"
#include "proto/record_json.hpp"

namespace zub::proto {
namespace {

using test::Bytes;
using test::concat;

// Parses the whole stream with the shared helper and keeps only the records. Payload bytes are
// stored only when keep_payload is set, and payload members appear in the text only then.
std::vector<CaptureRecord> parse_all(const Bytes& stream, bool keep_payload = false) {
  ParserOptions options;
  options.keep_payload = keep_payload;
  return test::parse_in_chunks(stream, 0, options).records;
}

// Renders one record through the streaming writer. max_data caps the payload bytes shown per
// packet, and seq is written only when given.
std::string text(const CaptureRecord& record, size_t max_data = 32, std::optional<uint64_t> seq = std::nullopt) {
  std::string out;
  append_record_json(out, record, max_data, seq);
  return out;
}

// The sync before the group supplies the group's full ts. ts_us works out as ts/60, so 90 gives
// 1.5, and a sync usage of 64 reads as 100.0 percent.
TEST(RecordJson, TransactionWithTime) {
  Bytes stream = concat({test::sync_record(90, 64), test::one_packet_group(kCodeSof, 90, 3, test::plain_header(kTypeSof))});
  std::vector<CaptureRecord> records = parse_all(stream);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(text(records[0]), R"({"kind":"sync","ts":90,"ts_us":1.5,"usage":64,"usage_pct":100.0})");
  EXPECT_EQ(text(records[1]),
            R"({"addr":0,"crc_err":false,"data_len":0,"dir":"other","ep":0,"error":false,"incomplete":false,)"
            R"("len_nz":false,"packets":[{"code":21,"crc_err":false,"data_len":0,"len":3,"name":"SOF",)"
            R"("pid_err":false,"ts":90,"ts_low24":90}],"pid_err":false,"resp":0,"resp_name":"NONE",)"
            R"("speed":null,"split":false,"ts":90,"ts_low24":90,"ts_us":1.5,"type":5,"type_name":"SOF","usage":7})");
}

// A bus speed event and three groups, SETUP then DATA0 then ACK, come out as one assembled
// transaction. It takes speed 1 from the bus event and addr 4 and resp ACK from its groups. With
// no sync, every ts stays null.
TEST(RecordJson, AssembledTransactionWithoutTimeAndSeq) {
  Bytes bus;
  traffic::append_bus(bus, 0, kBusEventSpeed, 1, 0x0001, 3);
  Bytes stream = concat({bus, test::one_packet_group(kCodeSetup, 0x10, 3, test::token_header(kTypeSetup, 4, 0)),
                         test::one_packet_group(kCodeData0, 0x20, 11, test::plain_header(kTypeSetup)),
                         test::one_packet_group(kCodeAck, 0x30, 1, test::plain_header(kTypeSetup, 1))});
  std::vector<CaptureRecord> records = parse_all(stream, /*keep_payload=*/true);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(text(records[0], 32, 41),
            R"({"aux":1,"id":10,"kind":"bus","name":"speed","phase":1,"seq":41,"ts":null,"usage":3})");
  // With max_data 4, the 3-byte SETUP shows whole, while DATA0 of len 11 shows 4 bytes and is
  // marked truncated. Its data_len of 8 is 11 minus 3.
  EXPECT_EQ(text(records[1], 4, 42),
            R"({"addr":4,"crc_err":false,"data_len":8,"dir":"setup","ep":0,"error":false,"incomplete":false,)"
            R"("len_nz":true,"packets":[)"
            R"({"code":29,"crc_err":false,"data_hex":"aa1111","data_len":0,"data_truncated":false,"len":3,)"
            R"("name":"SETUP","pid_err":false,"ts":null,"ts_low24":16},)"
            R"({"code":35,"crc_err":false,"data_hex":"aa111111","data_len":8,"data_truncated":true,"len":11,)"
            R"("name":"DATA0","pid_err":false,"ts":null,"ts_low24":32},)"
            R"({"code":50,"crc_err":false,"data_hex":"aa","data_len":0,"data_truncated":false,"len":1,)"
            R"("name":"ACK","pid_err":false,"ts":null,"ts_low24":48}],)"
            R"("pid_err":false,"resp":1,"resp_name":"ACK","seq":42,"speed":1,"split":false,"ts":null,)"
            R"("ts_low24":16,"ts_us":null,"type":13,"type_name":"SETUP","usage":5})");
}

// Each event kind has its own members; overflow, dropped and unknown records carry no ts.
TEST(RecordJson, EventsAndUnknown) {
  Bytes stream;
  traffic::append_io(stream, 120, 0x09, 2);
  const uint8_t gap[4] = {9, 8, 7, 6};
  traffic::append_overflow(stream, 0x81, 0x123456, gap, 63);
  traffic::append_dropped(stream, 0x0C, 77, 64);
  traffic::append_raw_record(stream, 0x42, 0, std::vector<uint8_t>(5, 0));
  std::vector<CaptureRecord> records = parse_all(stream);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(text(records[0]),
            R"({"changed":[false,true],"kind":"io","levels":[1,0],"ts":120,"ts_us":2.0,"usage":2})");
  // The lost count 1193046 is the 0x123456 given to append_overflow.
  EXPECT_EQ(text(records[1]), R"({"gap":[9,8,7,6],"kind":"overflow","lost":1193046,"reason":129,"usage":63})");
  EXPECT_EQ(text(records[2]), R"({"flags":12,"kind":"dropped","packets":77,"usage":64})");
  // Type 66 is the 0x42 passed as the record type, and len is the 5 payload bytes.
  EXPECT_EQ(text(records[3], 32, 3), R"({"kind":"unknown","len":5,"seq":3,"type":66})");
}

// A payload shows at most max_data bytes as hex, and data_truncated is set when len exceeds
// max_data. So 5 bytes with max_data 5 are whole, max_data 0 shows nothing and is truncated, and
// an empty payload is never truncated.
TEST(RecordJson, PayloadCutToMaxData) {
  struct Case {
    size_t len;
    size_t max_data;
    const char* hex;
    bool truncated;
  };
  const Case cases[] = {
      {5, 16, "aa11111111", false},
      {5, 5, "aa11111111", false},
      {5, 2, "aa11", true},
      {5, 0, "", true},
      {0, 16, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, max_data " << c.max_data);
    Bytes stream = test::one_packet_group(kCodeData1, 1, c.len, test::plain_header(kTypeIn));
    std::vector<CaptureRecord> records = parse_all(stream, true);
    nlohmann::json packet = record_to_json(records.at(0), c.max_data)["packets"][0];
    EXPECT_EQ(packet["data_hex"], c.hex);
    EXPECT_EQ(packet["data_truncated"], c.truncated);
  }
  // Without kept payloads neither member appears.
  nlohmann::json packet = record_to_json(parse_all(test::one_packet_group(kCodeData1, 1, 5, test::plain_header(9))).at(0), 16)["packets"][0];
  EXPECT_FALSE(packet.contains("data_hex"));
  EXPECT_FALSE(packet.contains("data_truncated"));
  EXPECT_EQ(packet["data_len"], 2);
}

// The value form built by record_to_json must dump to exactly the streamed text, key order
// included.
TEST(RecordJson, ValueFormMatchesTheStreamedText) {
  Bytes stream = concat({test::sync_record(600), test::one_packet_group(kCodeIn, 600, 3, test::token_header(kTypeIn)),
                         test::one_packet_group(kCodeNak, 640, 1, test::plain_header(kTypeIn, 2))});
  for (const CaptureRecord& record : parse_all(stream, true)) {
    nlohmann::json value = record_to_json(record, 8);
    EXPECT_EQ(value.dump(), text(record, 8));  // nlohmann sorts keys in ascending byte order too
  }
}

// Views too large for the writer's buffer take the token-by-token path; both paths give the
// same members, separated correctly from the values around them.
TEST(RecordJson, LargeAndSmallViewsAgree) {
  constexpr size_t kPackets = PacketList::kMaxPackets;
  constexpr uint16_t kLen = 1000;
  std::vector<uint8_t> raw(kPackets * kLen);
  // Every byte depends on its index, so a packet whose hex came from the wrong offset would not
  // match.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + i / 256);
  Transaction t;
  t.ts = 123457;
  t.type = kTypeOut;
  t.usage = 9;
  for (size_t i = 0; i < kPackets; ++i) {
    TransactionPacket p;
    p.ts = 123457 + i;
    p.code = kCodeData0;
    p.len = kLen;
    p.has_payload = true;
    p.payload_offset = static_cast<uint32_t>(i * kLen);
    t.packets.push_back(p);
  }
  const CaptureRecord record(t, std::span<const uint8_t>(raw));
  std::string full_hex;
  for (uint8_t b : raw) {
    constexpr char kDigits[] = "0123456789abcdef";
    full_hex.push_back(kDigits[b >> 4]);
    full_hex.push_back(kDigits[b & 0xF]);
  }
  // The two records sit in an array between other values, one with seq and one without, so wrong
  // separators would fail the parse.
  auto views = [&](size_t max_data) {
    std::string out;
    {
      json::StreamWriter w(out);
      w.begin_array();
      w.value(uint64_t{1});
      write_record_json(w, record, max_data, 5);
      write_record_json(w, record, max_data);
      w.end_array();
    }
    return json::parse(out);
  };
  // At 4096, each 1000-byte payload shows whole. At 100, each shows its first 100 bytes, which are
  // 200 hex digits, and is marked truncated.
  nlohmann::json large = views(4096);
  nlohmann::json small = views(100);
  ASSERT_EQ(large.size(), 3u);
  ASSERT_EQ(small.size(), 3u);
  EXPECT_EQ(large[1]["seq"], 5);
  EXPECT_FALSE(large[2].contains("seq"));
  for (size_t i = 0; i < kPackets; ++i) {
    SCOPED_TRACE(testing::Message() << "packet " << i);
    EXPECT_EQ(large[1]["packets"][i]["data_hex"], full_hex.substr(i * 2 * kLen, 2 * kLen));
    EXPECT_EQ(small[1]["packets"][i]["data_hex"], full_hex.substr(i * 2 * kLen, 200));
    EXPECT_EQ(large[1]["packets"][i]["data_truncated"], false);
    EXPECT_EQ(small[1]["packets"][i]["data_truncated"], true);
    // Once the payload members are removed, both views must agree on every other member.
    for (nlohmann::json* view : {&large, &small}) {
      for (size_t r = 1; r <= 2; ++r) {
        (*view)[r]["packets"][i].erase("data_hex");
        (*view)[r]["packets"][i].erase("data_truncated");
      }
    }
  }
  EXPECT_EQ(large, small);
}

// The bound reserves a reply's room before its records are written: it must cover every view,
// numbers and names at their widest included.
TEST(RecordJson, SizeBoundCoversTheText) {
  // Each field is set to its widest value so the text reaches its longest.
  constexpr uint64_t kMax = UINT64_MAX;
  std::vector<uint8_t> raw(PacketList::kMaxPackets * 300);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  auto wide_transaction = [&](bool with_payload, uint8_t type, uint8_t resp, uint8_t code) {
    Transaction t;
    t.ts = kMax - 1;
    t.ts_low24 = 0xFFFFFF;
    t.addr = 255;
    t.ep = 255;
    t.type = type;
    t.resp = resp;
    t.data_len = kMax;
    t.usage = 255;
    t.speed = 255;
    for (size_t i = 0; i < PacketList::kMaxPackets; ++i) {
      TransactionPacket& p = t.packets.append();
      p.ts = kMax;
      p.ts_low24 = 0xFFFFFF;
      p.code = code;
      p.len = with_payload ? 300 : 0xFFFF;
      p.has_payload = with_payload;
      p.payload_offset = static_cast<uint32_t>(i * 300);
    }
    return CaptureRecord(t, std::span<const uint8_t>(raw));
  };
  struct Row {
    const char* name;
    CaptureRecord record;
  };
  BusEvent bus;
  bus.ts = kMax;
  bus.aux = 0xFFFF;
  bus.id = 255;
  bus.phase = 255;
  bus.usage = 255;
  const Row rows[] = {
      {"plain transaction", CaptureRecord(Transaction{}, RawBytes{})},
      {"wide, payloads", wide_transaction(true, kTypeOut, 0, kCodeData0)},
      {"wide, no payloads", wide_transaction(false, kTypeOut, 0, kCodeData0)},
      {"wide, unknown codes", wide_transaction(false, 15, 7, 63)},
      {"sync", CaptureRecord(SyncEvent{kMax, 255}, RawBytes{})},
      {"io", CaptureRecord(IoEvent{kMax, 0x0F, 255}, RawBytes{})},
      {"bus", CaptureRecord(bus, RawBytes{})},
      {"overflow", CaptureRecord(OverflowEvent{0xFFFFFFFF, {255, 255, 255, 255}, 255, 255}, RawBytes{})},
      {"dropped", CaptureRecord(DroppedEvent{0xFFFFFFFF, 255, 255}, RawBytes{})},
      {"unknown", CaptureRecord(UnknownRecord{0xFFFF, 255}, RawBytes{})},
  };
  for (const Row& row : rows) {
    for (size_t max_data : {size_t{0}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << row.name << ", max_data " << max_data);
      // seq is passed as UINT64_MAX, the widest seq, so the text measured here is the longest this
      // record can give at each max_data.
      EXPECT_GE(record_json_size_bound(row.record, max_data), text(row.record, max_data, kMax).size());
    }
  }
}

// Codes without a name of their own fall back. For example, type 14 gives OTHER, response 7 gives
// UNKNOWN, bus events 0 and 11 give event, and packet code 0x01 gives UNKNOWN while 0x00 gives
// OTHER.
TEST(NameTables, Names) {
  EXPECT_EQ(transaction_type_name(14), "OTHER");
  EXPECT_EQ(transaction_type_name(0), "SPECIAL");
  EXPECT_EQ(transaction_type_name(12), "PRE");
  EXPECT_EQ(direction_name(4), "other");
  EXPECT_EQ(direction_name(9), "in");
  EXPECT_EQ(direction_name(1), "out");
  EXPECT_EQ(direction_name(13), "setup");
  EXPECT_EQ(response_name(7), "UNKNOWN");
  EXPECT_EQ(response_name(5), "S-NYET");
  EXPECT_EQ(bus_event_name(0), "event");
  EXPECT_EQ(bus_event_name(11), "event");
  EXPECT_EQ(bus_event_name(4), "host_disconnect");
  EXPECT_EQ(packet_code_name(0x01), "UNKNOWN");
  EXPECT_EQ(packet_code_name(0x00), "OTHER");
  EXPECT_EQ(packet_code_name(0x30), "LPM");
  EXPECT_EQ(packet_code_name(0x2F), "MDATA");
  EXPECT_EQ(speed_name(3), "full-pre");
  EXPECT_EQ(speed_name(4), "unknown");
  // packet_data_len is len minus 3 for data-carrying codes and does not go below 0; for ACK it is
  // 0 whatever the len.
  EXPECT_EQ(packet_data_len(kCodeLpm, 5), 2);
  EXPECT_EQ(packet_data_len(kCodeData0, 2), 0);
  EXPECT_EQ(packet_data_len(kCodeAck, 5), 0);
}

}  // namespace
}  // namespace zub::proto
