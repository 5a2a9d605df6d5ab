// Tests of the JSON printing of replies and of the key and value trees.
#include "cli/json_print.hpp"

#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"

namespace zub::cli {
namespace {

using test::lines;
using test::rendered;
using test::reply;

// Only a top-level "ok" is dropped; an inner one stays. Keys are sorted and each level is indented
// two spaces. Empty containers stay on one line. A float keeps its ".0", non-ASCII text passes raw
// while control bytes are escaped, and 2^64 − 1 prints in full.
TEST(PrintJson, IndentedSortedWithoutTopLevelOk) {
  struct Row {
    const char* name;
    const char* json;
    std::string expected;
  };
  const Row rows[] = {
      {"only ok", R"({"ok": true})", lines({"{}"})},
      {"inner ok stays", R"({"ok": true, "a": {"ok": 1}})", lines({"{", R"(  "a": {)", R"(    "ok": 1)", "  }", "}"})},
      {"array unchanged", "[1, 2]", lines({"[", "  1,", "  2", "]"})},
      {"keys sorted", R"({"b": 1, "a": 2})", lines({"{", R"(  "a": 2,)", R"(  "b": 1)", "}"})},
      {"empty containers", R"({"x": [], "y": {}})", lines({"{", R"(  "x": [],)", R"(  "y": {})", "}"})},
      {"scalars", R"("x")", lines({R"("x")"})},
      {"null", "null", lines({"null"})},
      {"escapes and raw non-ASCII",
       R"({"s": "q\"b\\ \b\f\n\r\t \u0001 日本"})",
       lines({"{", R"(  "s": "q\"b\\ \b\f\n\r\t \u0001 日本")", "}"})},
      {"numbers", R"({"f": 2.0, "h": 0.5, "i": -3, "u": 18446744073709551615})",
       lines({"{", R"(  "f": 2.0,)", R"(  "h": 0.5,)", R"(  "i": -3,)", R"(  "u": 18446744073709551615)", "}"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = reply(row.json);
    EXPECT_EQ(rendered([&](std::ostream& out) { print_json(out, value); }), row.expected);
  }
}

// A scalar member prints as "key: value". A container member prints its key alone, with its
// children two spaces deeper. Array elements print as "[i]" followed by compact JSON, null prints
// as an em dash, and an empty top-level container prints nothing. The prefix starts every line.
TEST(PrintTree, MembersNestAndElementsStayCompact) {
  struct Row {
    const char* name;
    const char* json;
    const char* prefix;
    std::string expected;
  };
  const Row rows[] = {
      {"nested", R"({"a": 1, "b": {"c": null}, "d": [true, {"e": 2}]})", "",
       lines({"a: 1", "b:", "  c: —", "d:", "  [0] true", R"(  [1] {"e":2})"})},
      {"string with prefix", R"("x")", "  ", lines({"  x"})},
      {"null", "null", "", lines({"—"})},
      {"empty object", "{}", "  ", ""},
      {"empty array", "[]", "", ""},
      {"empty member prints its key only", R"({"a": {}, "b": []})", "", lines({"a:", "b:"})},
      {"top-level array", R"([[1, 2], "s"])", "> ", lines({"> [0] [1,2]", "> [1] s"})},
      {"deeper levels grow by two", R"({"a": {"b": {"c": 1.5}}})", "  ", lines({"  a:", "    b:", "      c: 1.5"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = reply(row.json);
    EXPECT_EQ(rendered([&](std::ostream& out) { print_tree(out, value, row.prefix); }), row.expected);
  }
}

}  // namespace
}  // namespace zub::cli
