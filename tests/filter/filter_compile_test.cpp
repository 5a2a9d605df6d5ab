// Compiling software filter expressions: trimming, tokens, tree shapes and every compile
// error with its exact message and column.
#include <string>

#include <gtest/gtest.h>

#include "filter/filter.hpp"
#include "filter/filter_parser.hpp"
#include "filter/filter_parts.hpp"
#include "filter/filter_test_support.hpp"
#include "support/expect_core_error.hpp"

namespace zub::filter {
namespace {

using base::ErrorKind;
using test::tree_text;

// Each input is compiled and its tree printed with tree_text. Field names and words fold to lower
// case, bare words become quoted texts, and true and false become 1 and 0. && binds tighter than
// ||, and redundant parentheses leave no node.
TEST(FilterCompileTest, TreeShapesAndLiterals) {
  struct Row {
    const char* input;
    const char* tree;
  };
  // Time suffixes scale to timestamp ticks at 60 per microsecond: 1ms gives 60000, 1.5us gives 90,
  // 1ns gives 0.06 and 2s gives 120000000. A suffix also scales a hex number, so 0x10us is 16 × 60
  // = 960. Hex accepts leading zeros and up to 64 significant bits, and the all-ones value prints
  // as the double 1.8446744073709552e+19.
  const Row rows[] = {
      {"addr == 5", "Compare(addr == 5)"},
      {"ADDR == 5", "Compare(addr == 5)"},
      {"addr IN (1, 2)", "In(addr, 1, 2)"},
      {"addr in (x, 'y', 3, true, FALSE)", "In(addr, 'x', 'y', 3, 1, 0)"},
      {"ts > 1ms", "Compare(ts > 60000)"},
      {"ts < 1.5us", "Compare(ts < 90)"},
      {"ts > 5MS", "Compare(ts > 300000)"},
      {"ts >= 2s", "Compare(ts >= 120000000)"},
      {"ts <= 1ns", "Compare(ts <= 0.06)"},
      {"time != -1ms", "Compare(ts != -60000)"},
      {"len >= 0x10", "Compare(len >= 16)"},
      {"len == 0x1d", "Compare(len == 29)"},
      {"len == 0X1F", "Compare(len == 31)"},
      {"len == 0x10us", "Compare(len == 960)"},
      {"len == 0x0000000000000000000ffffffffffffffff", "Compare(len == 1.8446744073709552e+19)"},
      {"len == -0x10", "Compare(len == -16)"},
      {"addr == -1", "Compare(addr == -1)"},
      {"len > -.5", "Compare(len > -0.5)"},
      {"len > 007", "Compare(len > 7)"},
      {"len > 2.25", "Compare(len > 2.25)"},
      {"resp == STALL", "Compare(resp == 'STALL')"},
      {"resp == stall_2.x", "Compare(resp == 'stall_2.x')"},
      {"split == true", "Compare(split == 1)"},
      {"split == False", "Compare(split == 0)"},
      {"dir == 'a\\'b'", "Compare(dir == 'a'b')"},
      {"dir == \"x\\ny\\t\\r\\q\\\\\"", "Compare(dir == 'x\ny\t\rq\\')"},
      {"dir == \"it's\"", "Compare(dir == 'it's')"},
      {"dir == '\xE9'", "Compare(dir == '\xC3\xA9')"},  // bytes from 0x80 are U+0080..U+00FF
      {"dir == ''", "Compare(dir == '')"},
      {"event.id == 1", "Compare(event == 1)"},
      {"Pkt.Code == DATA1", "Compare(pkt.code == 'DATA1')"},
      {"pkt.pid != 0x2b", "Compare(pkt.pid != 43)"},
      {"addr && ep", "And(Truthy(addr), Truthy(ep))"},
      {"addr && ep && len", "And(Truthy(addr), Truthy(ep), Truthy(len))"},
      {"(addr && ep) && len", "And(And(Truthy(addr), Truthy(ep)), Truthy(len))"},
      {"!addr", "Not(Truthy(addr))"},
      {"!!addr", "Not(Not(Truthy(addr)))"},
      {"!addr == 5", "Not(Compare(addr == 5))"},
      {"!(addr == 5 || ep)", "Not(Or(Compare(addr == 5), Truthy(ep)))"},
      {"split || crc_err && pid_err", "Or(Truthy(split), And(Truthy(crc_err), Truthy(pid_err)))"},
      {"split && crc_err || pid_err", "Or(And(Truthy(split), Truthy(crc_err)), Truthy(pid_err))"},
      {"((addr))", "Truthy(addr)"},
      {"TRUE", "Const(true)"},
      {"false || addr", "Or(Const(false), Truthy(addr))"},
      {"addr==1&&ep!=2||len<3", "Or(And(Compare(addr == 1), Compare(ep != 2)), Compare(len < 3))"},
      {"addr\t==\r\n5\f", "Compare(addr == 5)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    // A compile error fails just this row with the error text instead of ending the loop.
    try {
      const CompiledFilter filter = compile_filter(row.input);
      // filter_parts exposes the tree inside the compiled filter so its shape can be printed.
      EXPECT_EQ(tree_text(filter_parts(filter).tree), row.tree);
    } catch (const base::CoreError& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// source() drops white space at both ends, ASCII and Unicode alike, but keeps the spacing inside.
TEST(FilterCompileTest, SourceIsTheTrimmedText) {
  EXPECT_EQ(compile_filter("  addr == 5  ").source(), "addr == 5");
  EXPECT_EQ(compile_filter("\n\t addr == 5\r\n").source(), "addr == 5");
  // Unicode white space at the ends: NBSP, NEL, ideographic space, line separator, VT.
  EXPECT_EQ(compile_filter("\xC2\xA0\xC2\x85\xE3\x80\x80 addr\xE2\x80\xA8\x0B").source(), "addr");
  // Columns count in the trimmed text.
  EXPECT_CORE_ERROR(compile_filter("\xE2\x80\x83  addr = 5"), ErrorKind::Config,
                    "filter error at column 5: unexpected character '='");
}

// Columns are 0-based byte offsets in the trimmed text, so in "addr = 5" the '=' sits at offset 5.
// When the text ends too early, the column is one past the start of the last token: "addr =="
// reports 6, "(addr" reports 2 and "addr in (1" reports 10. A byte from 0x80 prints as that byte's
// code point, so a lone 0xC3 shows as C3 83. An unsigned leading dot is refused while "-.5"
// compiles. An 'e' after digits is read as a time suffix, not an exponent.
TEST(FilterCompileTest, ErrorsWithColumns) {
  struct Row {
    std::string input;
    std::string message;
  };
  const Row rows[] = {
      {"", "filter error at column 0: empty filter expression"},
      {" \t\r\n ", "filter error at column 0: empty filter expression"},
      {"\xC2\xA0\xE2\x80\x8A", "filter error at column 0: empty filter expression"},
      {"addr = 5", "filter error at column 5: unexpected character '='"},
      {"addr & ep", "filter error at column 5: unexpected character '&'"},
      {"addr | ep", "filter error at column 5: unexpected character '|'"},
      {"addr\x0B== 5", "filter error at column 4: unexpected character '\x0B'"},
      {"addr == \xC3\xA9", "filter error at column 8: unexpected character '\xC3\x83'"},
      {"addr == #", "filter error at column 8: unexpected character '#'"},
      {"addr == 'x", "filter error at column 8: unterminated string"},
      {"addr == \"ab\\\"", "filter error at column 8: unterminated string"},
      {"addr == 'ab\\", "filter error at column 8: unterminated string"},
      {"foo == 1", "filter error at column 0: unknown field 'foo'"},
      {"addr && Foo", "filter error at column 8: unknown field 'Foo'"},
      {"in", "filter error at column 0: unknown field 'in'"},
      {"pkt.cod == 1", "filter error at column 0: unknown field 'pkt.cod'"},
      {"addr ==", "filter error at column 6: expected a value"},
      {"addr == )", "filter error at column 9: expected a value"},
      {"addr == ) 7", "filter error at column 10: expected a value"},
      {"addr == ==", "filter error at column 9: expected a value"},
      {"addr in ()", "filter error at column 10: expected a value"},
      {"addr in (1,", "filter error at column 11: expected a value"},
      {"(addr", "filter error at column 2: expected ')'"},
      {"(addr ep", "filter error at column 6: expected ')'"},
      {"addr in 1", "filter error at column 8: expected '(' after 'in'"},
      {"addr in", "filter error at column 6: expected '(' after 'in'"},
      {"addr in (1 2)", "filter error at column 11: expected ')' after 'in' list"},
      {"addr in (1", "filter error at column 10: expected ')' after 'in' list"},
      {"addr == 1 2", "filter error at column 10: unexpected trailing tokens"},
      {"(addr))", "filter error at column 6: unexpected trailing tokens"},
      {"true == 1", "filter error at column 5: unexpected trailing tokens"},
      {"addr, ep", "filter error at column 4: unexpected trailing tokens"},
      {"1 == addr", "filter error at column 0: expected a field name"},
      {"'addr' == 1", "filter error at column 0: expected a field name"},
      {"-5", "filter error at column 0: expected a field name"},
      {"== 1", "filter error at column 0: unexpected operator"},
      {"addr && || ep", "filter error at column 8: unexpected operator"},
      {") addr", "filter error at column 0: unexpected token"},
      {"addr && ,", "filter error at column 8: unexpected token"},
      {"!", "filter error at column 1: unexpected end of expression"},
      {"addr &&", "filter error at column 6: unexpected end of expression"},
      {"(", "filter error at column 1: unexpected end of expression"},
      {"ts > 5xs", "filter error at column 6: unknown time suffix 'xs'"},
      {"ts > 5MSX", "filter error at column 6: unknown time suffix 'msx'"},
      {"ts > 1e5", "filter error at column 6: unknown time suffix 'e'"},
      {"ts > 0x1g", "filter error at column 8: unknown time suffix 'g'"},
      {"len > -", "filter error at column 6: expected number"},
      {"len > -x", "filter error at column 6: expected number"},
      {"len > -.", "filter error at column 6: expected number"},
      {"len > 0x", "filter error at column 6: invalid hexadecimal number"},
      {"len > -0xz", "filter error at column 6: invalid hexadecimal number"},
      {"len > 0x10000000000000000", "filter error at column 6: invalid hexadecimal number"},
      {"len > .5", "filter error at column 6: unexpected character '.'"},
      {"len > 1.", "filter error at column 7: unexpected character '.'"},
      // The whole text is lexed first: a lexical error wins over an earlier syntax error.
      {"== 1 'x", "filter error at column 5: unterminated string"},
      {") # (", "filter error at column 2: unexpected character '#'"},
      {std::string("addr == 1\0", 10), "filter error at column 9: unexpected character '" + std::string(1, '\0') + "'"},
  };
  // Every row must throw a Config error with exactly this message. The NUL row is built with an
  // explicit length so that byte stays in the input and is reported at offset 9.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_CORE_ERROR(compile_filter(row.input), ErrorKind::Config, row.message);
  }
}

// what() puts the error kind's label, here "config error: ", in front of the message.
TEST(FilterCompileTest, ErrorDisplayText) {
  try {
    compile_filter("addr = 5");
    // FAIL ends the test if compiling returns instead of throwing.
    FAIL() << "no error";
  } catch (const base::CoreError& error) {
    EXPECT_STREQ(error.what(), "config error: filter error at column 5: unexpected character '='");
  }
}

TEST(FilterCompileTest, NestingLimit) {
  const size_t limit = kMaxFilterNesting;
  // Worked limit: deepest holds exactly limit levels of parentheses and still compiles to a single
  // Truthy node.
  const std::string deepest = std::string(limit, '(') + "addr" + std::string(limit, ')');
  EXPECT_EQ(tree_text(filter_parts(compile_filter(deepest)).tree), "Truthy(addr)");
  // One more '(' goes past the limit, and the error points at column limit, the offset of that
  // extra '('.
  EXPECT_CORE_ERROR(compile_filter("(" + deepest + ")"), ErrorKind::Config,
                    fmt::format("filter error at column {}: expression nested too deeply", limit));
  EXPECT_CORE_ERROR(compile_filter(std::string(limit + 1, '(') + "addr" + std::string(limit + 1, ')')),
                    ErrorKind::Config, fmt::format("filter error at column {}: expression nested too deeply", limit));

  // Runs of "!" count the same, and mixed with parentheses.
  EXPECT_NO_THROW(compile_filter(std::string(limit, '!') + "addr"));
  // Each '!' adds one level just as '(' does, so limit+1 of them fail at the offset of the last
  // one.
  EXPECT_CORE_ERROR(compile_filter(std::string(limit + 1, '!') + "addr"), ErrorKind::Config,
                    fmt::format("filter error at column {}: expression nested too deeply", limit));
  std::string mixed;
  // Each "!(" pair adds two levels. The extra '!' before addr in the next check adds one more,
  // which the test expects to go past the limit.
  for (size_t i = 0; i < limit / 2; ++i) mixed += "!(";
  EXPECT_NO_THROW(compile_filter(mixed + "addr" + std::string(limit / 2, ')')));
  EXPECT_CORE_ERROR(compile_filter(mixed + "!addr" + std::string(limit / 2, ')')), ErrorKind::Config,
                    fmt::format("filter error at column {}: expression nested too deeply", limit));

  // Depth is nesting, not count: siblings at the limit are fine.
  std::string siblings = deepest;
  // The chain places four copies of deepest side by side, so the text holds four times the limit
  // in parentheses while the depth stays at the limit.
  for (int i = 0; i < 3; ++i) siblings += " && " + deepest;
  EXPECT_NO_THROW(compile_filter(siblings));
}

TEST(FilterCompileTest, SameTextSameResult) {
  // Compiling the same text twice gives the same printed tree and the same source.
  const CompiledFilter a = compile_filter("addr == 3 && resp in (NAK, STALL)");
  const CompiledFilter b = compile_filter("addr == 3 && resp in (NAK, STALL)");
  EXPECT_EQ(tree_text(filter_parts(a).tree), tree_text(filter_parts(b).tree));
  EXPECT_EQ(a.source(), b.source());
}

}  // namespace
}  // namespace zub::filter
