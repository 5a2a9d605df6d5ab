// Tests of the records table: transactions, event rows, the data column, footer and filter.
#include "cli/render_records.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"

namespace zub::cli {
namespace {

using test::lines;
using test::rendered;
using test::reply;

// Sets the column widths. SEQ is right-aligned in 8 and TIME_US in 14. KIND is left-aligned in 11
// and DIR in 5. ADDR is right-aligned in 4 and EP in 3. RESP is left-aligned in 8 and LEN
// right-aligned in 5. Columns are separated by single spaces, and two spaces come before DATA.
const std::string kRecordsHeader = "     SEQ        TIME_US KIND        DIR   ADDR  EP RESP       LEN  DATA";

// Records as the record JSON view writes them, with the ring's `seq`.
const char* const kMixedReply = R"({"ok": true, "returned": 9, "truncated": false, "limit": 500, "filter": "ep == 1",
  "include_events": true, "io_window": null,
  "ring": {"count": 120, "bytes": 4096, "first_seq": 5, "next_seq": 125, "capacity_bytes": 1048576, "evicted": 0},
  "records": [
    {"seq": 7, "ts": 60000, "ts_us": 1000.0, "ts_low24": 60000, "addr": 3, "ep": 1, "type": 9, "type_name": "IN",
     "dir": "in", "resp": 1, "resp_name": "ACK", "data_len": 8, "usage": null, "speed": null,
     "packets": [{"code": 105, "name": "IN", "len": 3, "data_len": 0},
                 {"code": 195, "name": "DATA0", "len": 5, "data_len": 2, "data_hex": "0102", "data_truncated": false},
                 {"code": 210, "name": "DATA1", "len": 5, "data_len": 2, "data_hex": "a0b0", "data_truncated": false}]},
    {"seq": 8, "ts": 1000, "ts_us": 16.666666666666668, "addr": 0, "ep": 0, "dir": "setup", "resp_name": "NAK",
     "data_len": 0, "packets": []},
    {"seq": 9, "kind": "sync", "ts": 90, "ts_us": 1.5, "usage": 8, "usage_pct": 12.5},
    {"seq": 10, "kind": "bus", "ts": null, "id": 5, "name": "reset", "phase": 1, "aux": 2, "usage": 0},
    {"seq": 11, "kind": "io", "ts": 120, "ts_us": 2.0, "levels": [1, 0], "changed": [false, true], "usage": 0},
    {"seq": 12, "kind": "overflow", "reason": 1, "lost": 5, "gap": [0, 0, 0, 0], "usage": 0},
    {"seq": 13, "kind": "dropped", "flags": 0, "packets": 4, "usage": 0},
    {"seq": 14, "kind": "unknown", "type": 238, "len": 2},
    {"seq": 15, "ts_us": null, "dir": "out", "addr": 127, "ep": 15, "resp_name": "STALL", "data_len": 12345,
     "packets": [{"data_hex": ""}, {"name": "no payload"}, {"data_hex": "ff"}]}
  ]})";

// Renders kMixedReply-style replies with events either shown or hidden, and returns the full text.
std::string records_text(const char* json, bool show_events) {
  const auto value = reply(json);
  return rendered([&](std::ostream& out) { print_records(out, value, show_events); });
}

TEST(PrintRecords, TransactionsEventsAndFooter) {
  const std::string transaction_7 = "       7           1000 transaction in       3   1 ACK          8  0102 a0b0";
  // Its 18-character time overruns the 14-wide column and shifts the rest of the row. With no
  // packets, the row ends in the two spaces before DATA.
  const std::string transaction_8 = "       8 16.666666666666668 transaction setup    0   0 NAK          0  ";
  const std::string transaction_15 = "      15              — transaction out    127  15 STALL    12345   ff";
  // The footer counts the nine records. The seq range runs from first_seq to next_seq minus one: 5
  // and 125 give 5..124.
  const std::string footer = "9 shown · ring 120 records · seq 5..124";

  EXPECT_EQ(records_text(kMixedReply, true), lines({
                                                 kRecordsHeader,
                                                 transaction_7,
                                                 transaction_8,
                                                 "       9            1.5 sync        usage 13% · seq ts 90",
                                                 "      10              — bus         reset phase 1 aux 2",
                                                 "      11              2 io          IO0=1 IO1=0 · changed IO1",
                                                 "      12              — overflow    reason 1 lost 5",
                                                 "      13              — dropped     4 packets",
                                                 "      14              — unknown     ",
                                                 transaction_15,
                                                 "",
                                                 footer,
                                                 "software filter: ep == 1",
                                             }));
  // Without events the footer still counts every element of `records`.
  EXPECT_EQ(records_text(kMixedReply, false),
            lines({kRecordsHeader, transaction_7, transaction_8, transaction_15, "", footer, "software filter: ep == 1"}));
}

// An empty array, missing records, a non-array records, a non-object reply and null all print only
// "no records", with no footer or filter line even when ring or filter is set.
TEST(PrintRecords, NoRecords) {
  for (const char* json : {R"({"records": [], "ring": {"count": 3}, "filter": "x"})", R"({"ring": {}})",
                           R"({"records": {"seq": 1}})", "[]", "null"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(records_text(json, true), lines({"no records"}));
  }
}

// For io levels and changed, true and 1 read as set, while -1, 0.5, text, null and missing
// elements read as unset. Sync usage is rounded to the nearest whole number (12.5 becomes 13 and
// -0.2 becomes 0), and text reads 0. The kind must match exactly, including case, so "IO" and
// unknown names give an empty detail.
TEST(PrintRecords, EventDetails) {
  struct Row {
    const char* name;
    const char* record;
    std::string detail;  // the row after the kind column
  };
  const Row rows[] = {
      {"io booleans", R"({"kind": "io", "levels": [true, false], "changed": [false, true]})",
       "IO0=1 IO1=0 · changed IO1"},
      {"io nothing changed", R"({"kind": "io", "levels": [true, false], "changed": [false, false]})",
       "IO0=1 IO1=0 · changed none"},
      {"io numbers", R"({"kind": "io", "levels": [1, 0], "changed": [1, 1]})", "IO0=1 IO1=0 · changed IO0+IO1"},
      {"io odd truth values", R"({"kind": "io", "levels": [-1, 0.5], "changed": ["1", null]})",
       "IO0=0 IO1=0 · changed none"},
      {"io without arrays", R"({"kind": "io", "levels": 3})", "IO0=0 IO1=0 · changed none"},
      {"io short arrays", R"({"kind": "io", "levels": [1], "changed": []})", "IO0=1 IO1=0 · changed none"},
      {"sync half rounds away", R"({"kind": "sync", "usage_pct": 12.5, "ts": 7})", "usage 13% · seq ts 7"},
      {"sync 42.4", R"({"kind": "sync", "usage_pct": 42.4})", "usage 42% · seq ts 0"},
      {"sync integer", R"({"kind": "sync", "usage_pct": 7})", "usage 7% · seq ts 0"},
      {"sync without usage", R"({"kind": "sync", "ts": null})", "usage 0% · seq ts 0"},
      {"sync usage as text", R"({"kind": "sync", "usage_pct": "50"})", "usage 0% · seq ts 0"},
      {"sync small negative", R"({"kind": "sync", "usage_pct": -0.2})", "usage 0% · seq ts 0"},
      {"bus without members", R"({"kind": "bus"})", "— phase 0 aux 0"},
      {"dropped without packets", R"({"kind": "dropped"})", "0 packets"},
      {"overflow of wrong types", R"({"kind": "overflow", "reason": "full", "lost": -1})", "reason 0 lost 0"},
      {"kind of another name", R"({"kind": "mystery", "levels": [1, 1]})", ""},
      {"kind case counts", R"({"kind": "IO", "levels": [1, 1]})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Wraps the single record in a reply so that its row is the only one after the header.
    const std::string json = std::string(R"({"records": [)") + row.record + "]}";
    const std::string text = records_text(json.c_str(), true);
    // The header is the first line, so the record's row runs from after the first newline up to
    // the next one.
    const size_t start = text.find('\n') + 1;
    const std::string line = text.substr(start, text.find('\n', start) - start);
    // seq 0, no time, then the kind (ASCII here) in its 11 characters and a space.
    const std::string lead = "       0              — ";
    ASSERT_EQ(line.substr(0, lead.size()), lead);
    // Skips the 11-wide kind column and its space. This works because every kind in these rows is
    // ASCII and at most 11 characters long.
    EXPECT_EQ(line.substr(lead.size() + 12), row.detail) << line;
  }
}

// A non-object record, or one with a non-string kind, renders as a transaction. A negative,
// fractional, text or boolean count reads 0, and a text ts_us prints as an em dash. Packets that
// are not objects, and data_hex values that are not strings, add nothing to the data column.
TEST(PrintRecords, TransactionColumnsAndDataText) {
  // Sits at the data column limit: 72 characters print whole. A 73-character text is cut to its
  // first 69 characters and followed by "…".
  const std::string hex_72(72, 'a');
  const std::string hex_73(73, 'b');
  struct Row {
    const char* name;
    std::string record;
    std::string expected;
  };
  const Row rows[] = {
      {"not an object", "5", "       0              — transaction —        0   0 —            0  "},
      {"kind of another type is a transaction", R"({"kind": 3, "seq": 2, "ts_us": 5, "dir": "in"})",
       "       2              5 transaction in       0   0 —            0  "},
      {"negative and fractional counts", R"({"seq": -1, "addr": 1.5, "ep": "2", "data_len": true})",
       "       0              — transaction —        0   0 —            0  "},
      {"time as a string", R"({"ts_us": "1000"})", "       0              — transaction —        0   0 —            0  "},
      {"data of exactly 72 bytes", R"({"packets": [{"data_hex": ")" + hex_72 + R"("}]})",
       "       0              — transaction —        0   0 —            0  " + hex_72},
      {"data of 73 bytes", R"({"packets": [{"data_hex": ")" + hex_73 + R"("}]})",
       "       0              — transaction —        0   0 —            0  " + std::string(69, 'b') + "…"},
      {"joined data past 72 bytes", R"({"packets": [{"data_hex": ")" + std::string(40, 'c') + R"("}, {"data_hex": ")" +
                                        std::string(40, 'd') + R"("}]})",
       "       0              — transaction —        0   0 —            0  " + std::string(40, 'c') + " " +
           std::string(28, 'd') + "…"},
      {"packets not an array and packets that are not objects", R"({"packets": {"data_hex": "01"}})",
       "       0              — transaction —        0   0 —            0  "},
      {"data_hex of another type", R"({"packets": ["0102", {"data_hex": 12}, {"data_hex": "03"}]})",
       "       0              — transaction —        0   0 —            0  03"},
      {"wide texts align by characters", R"({"seq": 1, "dir": "ärger", "resp_name": "日本", "data_len": 4})",
       "       1              — transaction ärger    0   0 日本           4  "},
      {"long texts push the row", R"({"seq": 123456789, "dir": "sideways", "resp_name": "S-NYET-LONG"})",
       "123456789              — transaction sideways    0   0 S-NYET-LONG     0  "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string json = R"({"records": [)" + row.record + "]}";
    // Events are hidden here, and with no ring the footer falls back to 0 records and seq 0..0.
    EXPECT_EQ(records_text(json.c_str(), false),
              lines({kRecordsHeader, row.expected, "", "1 shown · ring 0 records · seq 0..0"}));
  }
}

// The one sync record is hidden because events are off, so the header is followed directly by the
// blank line, yet the footer still reports 1 shown. When next_seq is 0 the range ends at 0. A null
// filter adds no line, and a text filter is printed as given, quotes included.
TEST(PrintRecords, FooterRingAndFilter) {
  struct Row {
    const char* name;
    const char* tail;  // members after "records"
    std::string footer;
  };
  const Row rows[] = {
      {"no ring", "", lines({"1 shown · ring 0 records · seq 0..0"})},
      {"next_seq 0", R"(, "ring": {"count": 0, "first_seq": 0, "next_seq": 0})", lines({"1 shown · ring 0 records · seq 0..0"})},
      {"range 5..8", R"(, "ring": {"count": 4, "first_seq": 5, "next_seq": 9})", lines({"1 shown · ring 4 records · seq 5..8"})},
      {"ring of another type", R"(, "ring": [1, 2, 3])", lines({"1 shown · ring 0 records · seq 0..0"})},
      {"filter null", R"(, "filter": null)", lines({"1 shown · ring 0 records · seq 0..0"})},
      {"filter text", R"(, "filter": "kind == \"io\"")",
       lines({"1 shown · ring 0 records · seq 0..0", "software filter: kind == \"io\""})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Builds a reply holding one sync record, followed by the row's ring or filter members.
    const std::string json = std::string(R"({"records": [{"kind": "sync"}])") + row.tail + "}";
    const std::string text = records_text(json.c_str(), false);
    EXPECT_EQ(text, kRecordsHeader + "\n\n" + row.footer);
  }
}

}  // namespace
}  // namespace zub::cli
