// Tests of the shared text forms: member reading, value and byte texts, percentages, number
// texts, character counts and the device-string cleaning.
#include "cli/output.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "cli/render_support.hpp"

namespace zub::cli {
namespace {

using test::reply;

// Below 1024 the count stays whole bytes; above that it is divided by 1024 per unit, up to TiB,
// with one decimal. 1000000 / 1024 = 976.5625 prints as 976.6. 1048575 stays in KiB yet rounds to
// 1024.0. TiB is the top unit, so 2^50 gives 1024.0 TiB and 2^64 − 1 gives 16777216.0 TiB.
TEST(FormatBytes, UnitsAndOneDecimal) {
  struct Row {
    uint64_t bytes;
    const char* expected;
  };
  const Row rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1000000, "976.6 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {64ull << 20, "64.0 MiB"},
      {50ull << 30, "50.0 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1024.0 TiB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.0 TiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(format_bytes(row.bytes), row.expected);
  }
}

// Negatives, non-numbers, numeric strings, a null pointer and NaN all give 0. Halves round away
// from zero, so 42.5 gives 43 and 12.5 gives 13. Values of 2^64 or more saturate at the largest
// uint64_t.
TEST(WholePercent, RoundsHalvesAwayAndSaturates) {
  struct Row {
    const char* name;
    const char* object;  // the value under "p"; "{}" for absent
    uint64_t expected;
  };
  const Row rows[] = {
      {"absent", R"({})", 0},
      {"null", R"({"p": null})", 0},
      {"negative integer", R"({"p": -3})", 0},
      {"small negative float", R"({"p": -0.4})", 0},
      {"99.5", R"({"p": 99.5})", 100},
      {"42.5", R"({"p": 42.5})", 43},
      {"12.5", R"({"p": 12.5})", 13},
      {"0.4", R"({"p": 0.4})", 0},
      {"unsigned unchanged", R"({"p": 7})", 7},
      {"float whole", R"({"p": 49.0})", 49},
      {"numeric string", R"({"p": "50"})", 0},
      {"boolean", R"({"p": true})", 0},
      {"2^64 as float", R"({"p": 18446744073709551616.0})", std::numeric_limits<uint64_t>::max()},
      {"huge float", R"({"p": 1e300})", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto object = reply(row.object);
    EXPECT_EQ(whole_percent(find_member(object, "p")), row.expected);
  }
  EXPECT_EQ(whole_percent(nullptr), 0u);
  const nlohmann::json nan = std::nan("");
  EXPECT_EQ(whole_percent(&nan), 0u);
}

// Null gives an em dash, and strings come back unquoted with no escapes. Numbers keep their JSON
// form (2.0 stays 2.0), and containers print as compact JSON with sorted keys.
TEST(ValueText, NullStringsAndCompactJson) {
  struct Row {
    const char* json;
    const char* expected;
  };
  const Row rows[] = {
      {"null", "—"},
      {R"("")", ""},
      {R"("say \"hi\"\n")", "say \"hi\"\n"},
      {"1.5", "1.5"},
      {"2.0", "2.0"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b": [2, 3], "a": 1})", R"({"a":1,"b":[2,3]})"},
      {R"([null, "x"])", R"([null,"x"])"},
      {"{}", "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(value_text(reply(row.json)), row.expected);
  }
}

// format_real gives the shortest digits that read back to the same double. It never uses an
// exponent, so 1e20 prints in full and 1e-7 as 0.0000001, and it drops a trailing ".0".
// format_real1 always keeps one rounded decimal, so 0.26 gives 0.3.
TEST(FormatReal, ShortestPlainWithoutTrailingPointZero) {
  struct Row {
    double value;
    const char* expected;
  };
  const Row rows[] = {
      {1000.0, "1000"},
      {1000.5, "1000.5"},
      {1.0 / 60.0, "0.016666666666666666"},
      {1000.0 / 60.0, "16.666666666666668"},
      {0.0, "0"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(format_real(row.value), row.expected);
  }
  EXPECT_EQ(format_real1(12.0), "12.0");
  EXPECT_EQ(format_real1(0.26), "0.3");
  EXPECT_EQ(format_real1(12.345), "12.3");
}

TEST(Fields, WrongTypesReadAsMissing) {
  const auto object = reply(R"({"s": "text", "n": 5, "neg": -5, "f": 5.0, "ns": "5", "b": true, "a": [1], "o": {},
                               "z": null})");
  struct Row {
    const char* key;
    const char* text;
    uint64_t count;
    double real;
  };
  // text_field reads only strings. count_field reads only non-negative integers, so 5.0 and -5
  // give 0. real_field reads any number but no string such as "5". Every other case gives an em
  // dash or 0.
  const Row rows[] = {
      {"s", "text", 0, 0.0},  {"n", "—", 5, 5.0},  {"neg", "—", 0, -5.0}, {"f", "—", 0, 5.0},
      {"ns", "5", 0, 0.0},    {"b", "—", 0, 0.0},  {"a", "—", 0, 0.0},    {"o", "—", 0, 0.0},
      {"z", "—", 0, 0.0},     {"absent", "—", 0, 0.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(text_field(object, row.key), row.text);
    EXPECT_EQ(count_field(object, row.key), row.count);
    EXPECT_EQ(real_field(object, row.key), row.real);
  }
  // flag_field reads a boolean; for the non-boolean members here the result equals the default
  // passed in.
  EXPECT_TRUE(flag_field(object, "b", false));
  EXPECT_TRUE(flag_field(object, "n", true));
  EXPECT_FALSE(flag_field(object, "z", false));

  // Lookups in something that is not an object are missing, never an exception.
  for (const char* text : {"null", "[1, 2]", R"("s")", "3"}) {
    SCOPED_TRACE(text);
    const auto value = reply(text);
    EXPECT_EQ(find_member(value, "s"), nullptr);
    EXPECT_EQ(text_field(value, "s"), "—");
    EXPECT_EQ(count_field(value, "s"), 0u);
    EXPECT_EQ(real_field(value, "s"), 0.0);
  }
  // A null member is present (a renderer's condition "present" counts it).
  ASSERT_NE(find_member(object, "z"), nullptr);
  EXPECT_FALSE(has_value(object, "z"));
  EXPECT_TRUE(has_value(object, "s"));
}

TEST(Columns, WidthsCountCharactersNotBytes) {
  // char_count counts UTF-8 scalars, so a four-byte emoji is 1. A stray byte such as 0xFF counts
  // as one character.
  EXPECT_EQ(char_count("—"), 1u);
  EXPECT_EQ(char_count("日本語"), 3u);
  EXPECT_EQ(char_count("\xF0\x9F\x98\x80"), 1u);  // one scalar outside the BMP
  EXPECT_EQ(char_count("a\xFF" "b"), 3u);          // an ill-formed byte counts as one
  EXPECT_EQ(char_count(""), 0u);

  // Padding counts characters, and text longer than the width comes back whole, not cut.
  EXPECT_EQ(align_left("—", 3), "—  ");
  EXPECT_EQ(align_right("—", 3), "  —");
  EXPECT_EQ(align_left("日本", 4), "日本  ");
  EXPECT_EQ(align_right("日本", 4), "  日本");
  EXPECT_EQ(align_left("upgrade_required", 12), "upgrade_required");
  EXPECT_EQ(align_right("12345", 3), "12345");
}

TEST(DeviceText, ControlCharactersAreRemoved) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The NUL row is built with an explicit length of 5 so the embedded \0 is kept. C0 controls, DEL
  // and UTF-8-encoded C1 controls are removed, while the printable rest of an escape sequence such
  // as "[2J" stays. A lone 0x9B byte is not valid UTF-8, so it becomes the replacement character
  // EF BF BD instead of being dropped.
  const Row rows[] = {
      {"plain", "ZUB0001", "ZUB0001"},
      {"escape sequence", "ZUB\x1b[2J\x1b]0;owned\x07" "0001", "ZUB[2J]0;owned0001"},
      {"line breaks and tab", "A\r\nB\tC", "ABC"},
      {"NUL and DEL", std::string("A\0B\x7F" "C", 5), "ABC"},
      {"C1 CSI as UTF-8", "A\xC2\x9B" "31mB", "A31mB"},
      {"lone C1 byte is repaired, not passed", "A\x9B" "B", "A\xEF\xBF\xBD" "B"},
      {"non-ASCII kept", "Zübra 日本", "Zübra 日本"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(device_text(row.input), row.expected);
  }
}

}  // namespace
}  // namespace zub::cli
