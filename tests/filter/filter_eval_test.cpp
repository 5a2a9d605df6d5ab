// Evaluating software filters on transactions: each field, each operator, the comparison
// rules between names, texts and numbers, and agreement of the precomputed program with
// the plain reading of the tree.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "filter/filter.hpp"
#include "filter/filter_eval.hpp"
#include "filter/filter_parts.hpp"
#include "filter/filter_test_support.hpp"
#include "proto/names.hpp"

namespace zub::filter {
namespace {

using test::Tx;

// One check: a filter text, the transaction it runs on and the verdict both evaluators must give.
struct Row {
  const char* filter;
  proto::Transaction transaction;
  bool match;
};

// Runs each row through the compiled program with matches() and through eval_filter_node's plain
// walk of the tree from its root. The row fails if either result differs from the expected
// verdict. A compile error fails the row without stopping the rest.
void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    try {
      const CompiledFilter filter = compile_filter(row.filter);
      EXPECT_EQ(filter.matches(row.transaction), row.match);
      const FilterTree& tree = filter_parts(filter).tree;
      EXPECT_EQ(eval_filter_node(tree, tree.root(), row.transaction), row.match) << "tree walk";
    } catch (const base::CoreError& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// A bare field is true when it is nonzero. A quoted text that reads as a number compares as that
// number, and a word such as x never equals a number. Worked times at 60 ticks per microsecond: ts
// 60001 is just above 1ms, 60000 is not, and 89 is below 1.5us (90).
TEST(FilterEvalTest, NumberFields) {
  check_rows({
      {"addr == 3", Tx().addr(3), true},
      {"addr == '3'", Tx().addr(3), true},
      {"addr == 4", Tx().addr(3), false},
      {"addr != 4", Tx().addr(3), true},
      {"addr < 4", Tx().addr(3), true},
      {"addr <= 3", Tx().addr(3), true},
      {"addr > 3", Tx().addr(3), false},
      {"addr >= 3", Tx().addr(3), true},
      {"addr in (1, 3)", Tx().addr(3), true},
      {"addr in (1, 2)", Tx().addr(3), false},
      {"addr", Tx().addr(3), true},
      {"addr", Tx().addr(0), false},
      {"ep == 2", Tx().ep(2), true},
      {"ep > 1 && ep <= 2", Tx().ep(2), true},
      {"len == 8", Tx().data_len(8), true},
      {"len > 0x7", Tx().data_len(8), true},
      {"len in (x, '9', 8)", Tx().data_len(8), true},
      {"len", Tx().data_len(0), false},
      {"len", Tx().data_len(1), true},
      {"ts == 0", Tx(), true},  // a transaction without a time counts as time 0
      {"ts", Tx(), false},
      {"ts > 1ms", Tx().ts(60001), true},
      {"ts > 1ms", Tx().ts(60000), false},
      {"time >= 1ms", Tx().ts(60000), true},
      {"ts in (1us, 2us)", Tx().ts(120), true},
      {"ts < 1.5us", Tx().ts(89), true},
  });
}

// Flags read as 1 when set and 0 when clear, so "== true" and "== false" pick set and clear
// transactions.
TEST(FilterEvalTest, FlagFields) {
  check_rows({
      {"len_nz == true", Tx().len_nz(), true},
      {"len_nz == false", Tx(), true},
      {"len_nz", Tx().len_nz(), true},
      {"split", Tx().split(), true},
      {"split", Tx(), false},
      {"incomplete == 1", Tx().incomplete(), true},
      {"error != 0", Tx().error(), true},
      {"crc_err", Tx().crc_err(), true},
      {"pid_err", Tx().pid_err(), true},
      {"pid_err", Tx().crc_err(), false},
      {"split || crc_err && pid_err", Tx().crc_err(), false},
      {"split || crc_err && pid_err", Tx().crc_err().pid_err(), true},
      // The word true is the number 1, a quoted 'true' is a text that is not a number.
      {"split == 'true'", Tx().split(), false},
  });
}

// A named field matches its code, its name in any case, or the code written as text. When names
// differ, the order comes from their texts, while a number literal such as 12 compares the code. A
// transaction without a speed fails every comparison, "!=" included, and only negation makes it
// true. Speed code 0 is falsy even though it has a name.
TEST(FilterEvalTest, NamedFields) {
  check_rows({
      {"type == OUT", Tx().type(1), true},
      {"type == out", Tx().type(1), true},
      {"type == 1", Tx().type(1), true},
      {"type == '1'", Tx().type(1), true},
      {"type != OUT", Tx().type(1), false},
      {"type >= OUT", Tx().type(1), true},
      {"type <= OUT", Tx().type(1), true},
      {"type < OUT", Tx().type(1), false},
      // Unequal names order as texts, not by code: IN (9) is not above SETUP (13) by code,
      // and not by letters either; a number literal compares the code.
      {"type < PING", Tx().type(1), true},
      {"type > SETUP", Tx().type(9), false},
      {"type < SETUP", Tx().type(9), true},
      {"type > SETUP", Tx().type(14), false},  // "other" < "setup" although 14 > 13
      {"type > 12", Tx().type(13), true},
      {"type == SPECIAL", Tx().type(0), true},
      {"type", Tx().type(0), false},
      {"type", Tx().type(1), true},
      {"type == OTHER", Tx().type(14), true},
      {"resp in (NAK, STALL)", Tx().resp(3), true},
      {"resp in (NAK, STALL)", Tx().resp(1), false},
      {"resp == 'S-NYET'", Tx().resp(5), true},
      {"resp == 'stall'", Tx().resp(3), true},
      {"resp > '2.5'", Tx().resp(3), true},
      {"resp >= NAK", Tx().resp(3), true},   // "stall" >= "nak" as texts
      {"resp >= NAK", Tx().resp(1), false},  // "ack" < "nak"
      {"resp < b", Tx().resp(3), false},
      {"resp < zzz", Tx().resp(3), true},
      {"resp", Tx().resp(0), false},
      {"speed", Tx().speed(0), false},  // named high, but code 0
      {"speed", Tx().speed(1), true},
      {"speed", Tx(), false},
      {"speed == high", Tx().speed(0), true},
      {"speed == high", Tx(), false},
      {"speed != high", Tx(), false},  // no speed compares with nothing
      {"!(speed == high)", Tx(), true},
      {"speed == 'FULL-PRE'", Tx().speed(3), true},
      {"speed in (low, full)", Tx().speed(2), true},
      {"speed < 2", Tx().speed(1), true},
  });
}

// dir is worked out from type and compared only as text, case-insensitively. Type 9 gives "in", 13
// gives "setup", 1 gives "out" and 4 gives "other". Being a text it is always truthy and never
// compares with a number in any way.
TEST(FilterEvalTest, DirectionIsText) {
  check_rows({
      {"dir == IN", Tx().type(9), true},
      {"dir == 'setup'", Tx().type(13), true},
      {"dir == out", Tx().type(1), true},
      {"dir == other", Tx().type(4), true},
      {"dir == in", Tx().type(1), false},
      {"dir == 1", Tx().type(1), false},   // a direction never reads as a number
      {"dir != 1", Tx().type(9), false},   // ... not even for "!="
      {"dir < 'p'", Tx().type(9), true},   // "in" < "p"
      {"dir < 'inx'", Tx().type(9), true}, // a proper prefix is smaller
      {"dir > 'i'", Tx().type(9), true},
      {"dir >= 'IN'", Tx().type(9), true},
      {"dir", Tx().type(0), true},         // never an empty text
      {"dir in (in, out)", Tx().type(1), true},
  });
}

// A packet field passes when any one packet of the transaction passes. So "pkt.code != DATA1"
// holds for ACK plus DATA1 but not for DATA1 alone, and a transaction without packets fails every
// packet test. As a bare test, a list holding only a kCodeOther packet is falsy for code, and a
// list of only zero-length packets is falsy for len.
TEST(FilterEvalTest, PacketFields) {
  const proto::Transaction ack_data1 = Tx().packet(proto::kCodeAck, 1).packet(proto::kCodeData1, 11);
  const proto::Transaction data1 = Tx().packet(proto::kCodeData1, 3);
  const proto::Transaction none = Tx();
  check_rows({
      {"pkt.code == DATA1", ack_data1, true},
      {"pkt.code == DATA1", none, false},
      {"pkt.code == ACK", data1, false},
      {"pkt.code != DATA1", data1, false},
      {"pkt.code != DATA1", ack_data1, true},  // some packet differs
      {"pkt.pid == 0x2b", data1, true},
      {"pkt.pid == 'data1'", data1, true},
      {"pkt.code in (NAK, STALL, ACK)", ack_data1, true},
      {"pkt.code in (NAK, STALL)", ack_data1, false},
      {"pkt.code", Tx().packet(proto::kCodeOther, 3), false},
      {"pkt.code", Tx().packet(proto::kCodeOther, 3).packet(proto::kCodeAck, 1), true},
      {"pkt.code", none, false},
      {"!pkt.code", none, true},
      {"pkt.len > 10", Tx().packet(proto::kCodeData0, 3).packet(proto::kCodeData1, 11), true},
      {"pkt.len > 11", Tx().packet(proto::kCodeData0, 3).packet(proto::kCodeData1, 11), false},
      {"pkt.len == '11'", ack_data1, true},
      {"pkt.len == x", ack_data1, false},
      {"pkt.len in (2, 11)", ack_data1, true},
      {"pkt.len in (2, y)", ack_data1, false},
      {"pkt.len", Tx().packet(proto::kCodeAck, 0), false},
      {"pkt.len", Tx().packet(proto::kCodeAck, 0).packet(proto::kCodeData0, 3), true},
      {"pkt.code == DATA1 && ts > 1ms", Tx().ts(60001).packet(proto::kCodeIn, 3).packet(proto::kCodeData1, 5), true},
      {"pkt.code == DATA1 && ts > 1ms", Tx().ts(60000).packet(proto::kCodeIn, 3).packet(proto::kCodeData1, 5), false},
  });
}

// Transactions carry no event, so every event comparison fails and only its negation holds. The
// last rows mix a test that no transaction can pass, such as packet codes in '' or 0.5, with &&
// and ||, and the verdict must still come out right.
TEST(FilterEvalTest, EventAndConstants) {
  check_rows({
      {"event", Tx().addr(1), false},
      {"event == 1", Tx(), false},
      {"event != 1", Tx(), false},
      {"event in (0, 1)", Tx(), false},
      {"!event", Tx(), true},
      {"true", Tx(), true},
      {"false", Tx(), false},
      {"!true", Tx(), false},
      {"false || addr == 3", Tx().addr(3), true},
      {"true && addr == 4", Tx().addr(3), false},
      {"!addr == 5", Tx().addr(5), false},
      {"!addr == 5", Tx().addr(4), true},
      {"!!addr", Tx().addr(0), false},
      {"addr == 1 || addr == 3 && ep == 2", Tx().addr(3).ep(2), true},
      {"addr == 1 || addr == 3 && ep == 2", Tx().addr(3).ep(1), false},
      {"(addr == 1 || addr == 3) && ep == 2", Tx().addr(1).ep(2), true},
      // Tests that can never hold fold away; what they guard must not run on its own.
      {"pkt.code in ('', 0.5) && type", Tx().type(1).packet(proto::kCodeAck, 1), false},
      {"event == 1 && addr == 3", Tx().addr(3), false},
      {"!(event || dir) || addr == 3", Tx().addr(3), true},
      {"!(event || dir) || addr == 3", Tx().addr(2), false},
  });
}

// Texts that read as numbers, and the absolute tolerance of "==".
TEST(FilterEvalTest, NumericReadingsAndTolerance) {
  // Texts read as numbers with an optional sign, digits, a dot and an exponent, and inf, Infinity
  // and -inf read as infinities. A leading space or a 0x prefix stops a text from reading as a
  // number. Worked tolerance: "==" accepts a gap up to 2^-52, about 2.22e-16, so 1e-17 and 1e-16
  // equal 0 while 1e-15 does not. 3.0000000000000004, about 4.4e-16 above 3, stays unequal. A
  // decimal literal far beyond 64 bits still compiles.
  check_rows({
      {"addr == x", Tx().addr(3), false},
      {"addr != x", Tx().addr(3), false},  // a text that is no number never compares
      {"addr == '+3'", Tx().addr(3), true},
      {"addr == '3.'", Tx().addr(3), true},
      {"addr == '.3e1'", Tx().addr(3), true},
      {"addr == '30E-1'", Tx().addr(3), true},
      {"addr == ' 3'", Tx().addr(3), false},
      {"addr == '0x3'", Tx().addr(3), false},
      {"addr == '3e'", Tx().addr(3), false},
      {"addr < inf", Tx().addr(3), true},
      {"addr < Infinity", Tx().addr(3), true},
      {"addr > '-inf'", Tx().addr(3), true},
      {"addr == inf", Tx().addr(3), false},
      {"addr == nan", Tx().addr(3), false},
      {"addr != nan", Tx().addr(3), false},  // nothing is at a distance from NaN
      {"addr != NaN || addr < NaN || addr >= NaN", Tx().addr(3), false},
      {"len == '1e-17'", Tx().data_len(0), true},  // within 2^-52 of 0
      {"len != '1e-17'", Tx().data_len(0), false},
      {"len == 0.0000000000000001", Tx().data_len(0), true},
      {"len == 0.000000000000001", Tx().data_len(0), false},
      {"len < 0.000000000000001", Tx().data_len(0), true},
      {"addr == 3.0000000000000004", Tx().addr(3), false},  // the tolerance is absolute
      {"ts > 1ns", Tx().ts(1), true},
      {"ts < 999999999999999999999999999999999999999", Tx().ts(1), true},
  });
}

// eval_filter takes a whole capture record. A sync event record does not match even "!event",
// which every transaction passes.
TEST(FilterEvalTest, EventRecordsDoNotMatch) {
  const CompiledFilter filter = compile_filter("!event");
  EXPECT_FALSE(eval_filter(filter, proto::CaptureRecord(proto::SyncEvent{90, 1}, proto::RawBytes())));
  EXPECT_TRUE(eval_filter(filter, proto::CaptureRecord(proto::Transaction{}, proto::RawBytes())));
}

// compare_text orders texts byte by byte after folding ASCII letters, and a proper prefix sorts
// first.
TEST(FilterEvalTest, CompareText) {
  EXPECT_TRUE(compare_text("ABC", CompareOp::Eq, "abc"));
  EXPECT_TRUE(compare_text("ab", CompareOp::Lt, "abc"));
  EXPECT_TRUE(compare_text("abd", CompareOp::Gt, "abc"));
  EXPECT_TRUE(compare_text("", CompareOp::Lt, "a"));
  EXPECT_TRUE(compare_text("a", CompareOp::Ne, "ab"));
  // Bytes compare unsigned: a non-ASCII character sorts after every ASCII one.
  EXPECT_TRUE(compare_text("z", CompareOp::Lt, "\xC3\xA9"));
  // Only ASCII letters are folded.
  EXPECT_FALSE(compare_text("\xC3\x89", CompareOp::Eq, "\xC3\xA9"));
}

// A random filter over every field and operator must give the same verdict in the
// precomputed program as in the plain tree walk.
TEST(FilterEvalTest, ProgramAgreesWithTreeWalk) {
  // The fixed seed makes the 1500 filters and 64 transactions the same on every run, so a failure
  // reproduces.
  std::mt19937 rng(5);
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[rng() % options.size()]);
  };
  // Builds a random expression. Past depth 3, or when rng gives 0 or 4, it returns a single test.
  // Otherwise it builds an &&, a three-way || or a negation from deeper expressions.
  std::function<std::string(int)> expr = [&](int depth) -> std::string {
    switch (depth > 3 ? 0 : rng() % 5) {
      case 1: return fmt::format("({} && {})", expr(depth + 1), expr(depth + 1));
      case 2: return fmt::format("({} || {} || {})", expr(depth + 1), expr(depth + 1), expr(depth + 1));
      case 3: return fmt::format("!{}", expr(depth + 1));
      default: break;
    }
    const std::string field = pick({"addr", "ep", "type", "dir", "resp", "len", "len_nz", "split", "incomplete",
                                    "error", "crc_err", "pid_err", "pkt.pid", "pkt.len", "pkt.code", "ts",
                                    "speed", "event", "true", "false"});
    // Constants take no operator or value, so they are returned as they are.
    if (field == "true" || field == "false") return field;
    auto value = [&] {
      return pick({"0", "1", "2", "3", "9", "13", "0x2b", "1us", "-1", "0.5", "x", "'3'", "OUT", "in", "NAK",
                   "STALL", "DATA1", "ACK", "high", "full", "nan", "inf", "true", "'setup'", "''", "'2.5'"});
    };
    // A leaf is a bare field, a comparison with a random operator and value, or a two-value
    // in-list.
    switch (rng() % 3) {
      case 0: return field;
      case 1: return field + " " + pick({"==", "!=", "<", "<=", ">", ">="}) + " " + value();
      default: return field + " in (" + value() + ", " + value() + ")";
    }
  };
  std::vector<proto::Transaction> transactions;
  const uint8_t codes[] = {proto::kCodeIn, proto::kCodeOut, proto::kCodeData0, proto::kCodeData1, proto::kCodeAck,
                           proto::kCodeNak, proto::kCodeStall, proto::kCodeOther, 0x3F};
  // Each transaction gets random addr, ep, type, resp and len. Time, speed, split, len_nz and
  // crc_err are each set on a coin flip, and zero to three packets are added.
  for (int i = 0; i < 64; ++i) {
    Tx tx;
    tx.addr(static_cast<uint8_t>(rng() % 5)).ep(static_cast<uint8_t>(rng() % 4));
    tx.type(static_cast<uint8_t>(rng() % 16)).resp(static_cast<uint8_t>(rng() % 8)).data_len(rng() % 4);
    if (rng() % 2) tx.ts(rng() % 200);
    if (rng() % 2) tx.speed(static_cast<uint8_t>(rng() % 4));
    if (rng() % 2) tx.split();
    if (rng() % 2) tx.len_nz();
    if (rng() % 2) tx.crc_err();
    for (unsigned p = rng() % 4; p > 0; --p) tx.packet(codes[rng() % 9], static_cast<uint16_t>(rng() % 13));
    transactions.push_back(tx);
  }
  for (int i = 0; i < 1500; ++i) {
    const std::string text = expr(0);
    SCOPED_TRACE(text);
    const CompiledFilter filter = compile_filter(text);
    const FilterTree& tree = filter_parts(filter).tree;
    for (const proto::Transaction& t : transactions) {
      // ASSERT stops the test at the first disagreement, and the trace shows the filter text that
      // caused it.
      ASSERT_EQ(filter.matches(t), eval_filter_node(tree, tree.root(), t));
    }
  }
}

}  // namespace
}  // namespace zub::filter
