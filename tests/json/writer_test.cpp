// Tests of the JSON writers: number and string texts, both layouts, and the streaming writer
// producing the same text as the value writer.
#include "json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/primitives.hpp"
#include "json/reader.hpp"
#include "json/stream_writer.hpp"

namespace zub::json {
namespace {

using nlohmann::json;

// Starts from an empty string, so the result is only the text append_double adds for the number;
// every Doubles row goes through it.
std::string double_text(double number) {
  std::string text;
  append_double(text, number);
  return text;
}

// The rows pin the exact text: the fewest digits that read back to the same double, a ".0" on
// integral values, plain notation for 0.00001 and 1e15 but an exponent for 1e-6 and 1e16, and null
// for both infinities and NaN.
TEST(JsonWriter, Doubles) {
  struct Row {
    double number;
    const char* text;
  };
  const Row rows[] = {
      {0.1, "0.1"},
      {1.0 / 60.0, "0.016666666666666666"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5, "2.5"},
      {-123.456, "-123.456"},
      {100000.0, "100000.0"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(double_text(row.number), row.text);
    // Only finite rows are read back, because non-finite ones write null, which holds no float.
    // Texts such as "3.0" must parse as floats for get_ref of number_float_t to succeed, so the
    // ".0" is what keeps integral doubles readable here.
    if (std::isfinite(row.number)) {
      // The text reads back as the same double, sign of zero included.
      const double back = parse(row.text).get_ref<const json::number_float_t&>();
      EXPECT_EQ(back, row.number);
      // EXPECT_EQ alone would pass -0.0 against 0.0, since they compare equal; the sign bit tells
      // them apart.
      EXPECT_EQ(std::signbit(back), std::signbit(row.number));
    }
  }
  // format_double differs from append_double on non-finite values, giving NaN and -inf rather than
  // null, while 3.0 reads the same.
  EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_double(3.0), "3.0");
}

TEST(JsonWriter, Integers) {
  // Around every power of ten, and the ends of both ranges.
  std::vector<uint64_t> numbers = {0, std::numeric_limits<uint64_t>::max()};
  // Steps through 1, 10, … up to 10^19, the largest power of ten a uint64_t holds. The break is
  // needed because the condition alone would not end the loop: 10^19 times 10 wraps to
  // 7766279631452241920, which is still below the bound.
  for (uint64_t power = 1; power <= 10000000000000000000u; power *= 10) {
    numbers.insert(numbers.end(), {power - 1, power, power + 1});
    if (power == 10000000000000000000u) break;
  }
  for (uint64_t number : numbers) {
    SCOPED_TRACE(number);
    std::string text;
    append_unsigned(text, number);
    EXPECT_EQ(text, std::to_string(number));
  }
  // The minimum int64_t has a magnitude no positive int64_t can hold, so it is the hardest text to
  // get right.
  for (int64_t number : {std::numeric_limits<int64_t>::min(), int64_t{-100}, int64_t{-1}, int64_t{0}, int64_t{99},
                         std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(number);
    std::string text;
    append_signed(text, number);
    EXPECT_EQ(text, std::to_string(number));
  }
}

TEST(JsonWriter, Strings) {
  struct Row {
    const char* name;
    // A std::string, not a char pointer, so the "other controls" input keeps its leading NUL; that
    // row is built with an explicit length of 3 for the same reason.
    std::string input;
    std::string text;
  };
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash and delete raw", "/\x7f", "\"/\x7f\""},
      {"non-ASCII raw", "é😀—", "\"é😀—\""},
      {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xE2\x80", "\"a\xEF\xBF\xBD\""},
      {"truncated then ASCII", "\xF0\x9F\x98z", "\"\xEF\xBF\xBDz\""},
      {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(write(json(row.input)), row.text);
    // Whatever went in, the text is valid JSON.
    EXPECT_NO_THROW(parse(row.text));
  }
}

// Keys inserted as b, a, c, d, e come out sorted; the compact layout has no spaces, both integer
// extremes keep every digit, and 3.0 keeps its ".0".
TEST(JsonWriter, ScalarsAndCompactLayout) {
  json value = json::object();
  value["b"] = json::array({1, -2, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()});
  value["a"] = {{"z", nullptr}, {"y", true}, {"x", false}};
  value["c"] = json::object();
  value["d"] = json::array();
  value["e"] = 3.0;
  EXPECT_EQ(write(value),
            R"({"a":{"x":false,"y":true,"z":null},"b":[1,-2,18446744073709551615,-9223372036854775808],)"
            R"("c":{},"d":[],"e":3.0})");
  EXPECT_EQ(write(json(nullptr)), "null");
  EXPECT_EQ(write(json(7u)), "7");
  EXPECT_EQ(write(json(-7)), "-7");
  // Keys sort by bytes: upper case before lower case, "a" before "ab", non-ASCII last.
  EXPECT_EQ(write(json{{"é", 1}, {"ab", 2}, {"a", 3}, {"B", 4}}), R"({"B":4,"a":3,"ab":2,"é":1})");
}

// ordered_json keeps insertion order, and so does the expected text (cache before hw_filter,
// quota_bytes before drop_policy). Members go one per line, indented two spaces per level, with ":
// " after each key, while empty containers stay "[]" and "{}".
TEST(JsonWriter, IndentedLayout) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["cache"] = {{"quota_bytes", 53687091200u}, {"drop_policy", "oldest"}};
  config["hw_filter"] = {{"enabled", false}, {"conditions", nlohmann::ordered_json::array()}};
  config["list"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"addr", 5}}, 2});
  config["last_serial"] = nullptr;
  config["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(write(config, Layout::Indented),
            "{\n"
            "  \"cache\": {\n"
            "    \"quota_bytes\": 53687091200,\n"
            "    \"drop_policy\": \"oldest\"\n"
            "  },\n"
            "  \"hw_filter\": {\n"
            "    \"enabled\": false,\n"
            "    \"conditions\": []\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"addr\": 5\n"
            "    },\n"
            "    2\n"
            "  ],\n"
            "  \"last_serial\": null,\n"
            "  \"empty\": {}\n"
            "}");
  // A non-empty array opens a line per element; an empty object and a bare string get no line
  // breaks.
  EXPECT_EQ(write(json::array({1, 2}), Layout::Indented), "[\n  1,\n  2\n]");
  EXPECT_EQ(write(json::object(), Layout::Indented), "{}");
  EXPECT_EQ(write(json("x"), Layout::Indented), "\"x\"");
}

// Each text must survive parse and write in both layouts, and rewriting a reparsed compact text
// must give the same bytes. The second text holds 18446744073709551616, one above the uint64_t
// maximum.
TEST(JsonWriter, RoundTrips) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,"x\n",true,false,null],"b":{"c":{}},"d":[]})",
      R"([0.1,1e16,1e-7,-0.0,18446744073709551615,-9223372036854775808,18446744073709551616])",
      R"("\u0000\u001f\"\\é")",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const json value = parse(text);
    const std::string compact = write(value);
    EXPECT_EQ(parse(compact), value);
    EXPECT_EQ(write(parse(compact)), compact);
    EXPECT_EQ(parse(write(value, Layout::Indented)), value);
    const auto ordered = parse_ordered(text);
    EXPECT_EQ(write(parse_ordered(write(ordered))), write(ordered));
  }
}

// out already holds "prefix ", and the writer appends after it. Keys are given in byte order
// because the value writer sorts the keys of expected. hex_value writes lowercase hex, or an empty
// string when given no bytes.
TEST(StreamWriter, MatchesValueWriter) {
  const uint8_t payload[] = {0x80, 0x06, 0x00, 0x01, 0xff};
  std::string out = "prefix ";
  StreamWriter writer(out);
  writer.begin_object();
  writer.key("addr");
  writer.value(uint32_t{5});
  writer.key("data_hex");
  writer.hex_value(payload, sizeof payload);
  writer.key("empty");
  writer.begin_array();
  writer.end_array();
  writer.key("list");
  writer.begin_array();
  writer.value(int32_t{-1});
  writer.value(std::numeric_limits<uint64_t>::max());
  writer.value(std::numeric_limits<int64_t>::min());
  writer.begin_object();
  writer.end_object();
  writer.null();
  writer.value(true);
  writer.value(false);
  writer.value(0.1);
  writer.value(3.0);
  writer.value(std::numeric_limits<double>::infinity());
  writer.end_array();
  writer.key("name\"");
  writer.value("a\x01\xff");
  writer.key("none");
  writer.hex_value(nullptr, 0);
  writer.end_object();

  json expected = json::object();
  expected["addr"] = 5u;
  expected["data_hex"] = "80060001ff";
  expected["empty"] = json::array();
  expected["list"] = json::array({-1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(),
                                  json::object(), nullptr, true, false, 0.1, 3.0,
                                  std::numeric_limits<double>::infinity()});
  expected["name\""] = "a\x01\xff";
  expected["none"] = "";
  EXPECT_EQ(out, "prefix " + write(expected));
  // The literal pins the exact bytes as well, so the test does not rest on write alone.
  EXPECT_EQ(out,
            "prefix {\"addr\":5,\"data_hex\":\"80060001ff\",\"empty\":[],\"list\":[-1,18446744073709551615,"
            "-9223372036854775808,{},null,true,false,0.1,3.0,null],\"name\\\"\":\"a\\u0001\xEF\xBF\xBD\",\"none\":\"\"}");
}

// Each document gets its own writer on the same string; the line feed pushed after end_object
// lands after the finished document, and the next writer continues from there.
TEST(StreamWriter, ConsecutiveDocuments) {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    StreamWriter writer(out);
    writer.begin_object();
    writer.key("i");
    writer.value(int64_t{i});
    writer.end_object();
    out.push_back('\n');
  }
  EXPECT_EQ(out, "{\"i\":0}\n{\"i\":1}\n");
}


TEST(StreamWriter, TextsOfEveryLengthAndEscape) {
  // Every length around the word sizes, with one byte that needs escaping or a UTF-8 check at
  // each position.
  const std::string specials[] = {"\"", "\\", "\x1f", "\x7f", "\xc3\xa9", "\x80", " "};
  // Sizes 0 to 20 with the special inserted at every position; size 2 with a quote gives three
  // texts, with the quote before, between or after the two k's.
  for (size_t size = 0; size <= 20; ++size) {
    for (const std::string& special : specials) {
      for (size_t at = 0; at <= size; ++at) {
        std::string text(size, 'k');
        text.insert(at, special);
        SCOPED_TRACE(::testing::Message() << "size " << size << " at " << at);
        std::string out;
        {
          // Scoped so the writer has ended before out is compared.
          StreamWriter writer(out);
          writer.begin_array();
          writer.value(text);
          writer.begin_object();
          writer.key(text);
          writer.null();
          writer.end_object();
          writer.end_array();
        }
        // append_string is the escaping path; the writer's buffered shortcut must agree with it.
        std::string quoted;
        append_string(quoted, text);
        // The same text goes out as a value and as a key, and both must quote exactly as
        // append_string does.
        EXPECT_EQ(out, "[" + quoted + ",{" + quoted + ":null}]");
      }
    }
  }
}

// i*7 wraps modulo 256, and since 7 is odd, every byte value appears. The reference hex is built
// by hand: high nibble first, lowercase.
TEST(StreamWriter, LongTextsAndPayloads) {
  std::vector<uint8_t> payload(5000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  std::string hex;
  for (uint8_t byte : payload) {
    hex.push_back("0123456789abcdef"[byte >> 4]);
    hex.push_back("0123456789abcdef"[byte & 0xF]);
  }
  // Longer than the 300-byte text, with a line feed in the middle that must be escaped.
  const std::string long_text = std::string(3000, 'x') + "\n" + std::string(3000, 'y');
  std::string out;
  {
    StreamWriter writer(out);
    writer.begin_array();
    for (size_t size : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{511}, size_t{5000}}) {
      writer.hex_value(payload.data(), size);
    }
    writer.value(long_text);
    writer.value(std::string(300, 'z'));
    writer.end_array();
  }
  json expected = json::array();
  // Two hex characters per byte, so size 255 keeps the first 510.
  for (size_t size : {0, 1, 255, 256, 257, 511, 5000}) expected.push_back(hex.substr(0, size * 2));
  expected.push_back(long_text);
  expected.push_back(std::string(300, 'z'));
  EXPECT_EQ(out, write(expected));
}

// After flush, the open document's text so far is in out; ending the top-level object puts the
// rest there with no flush. The writer then appends at the current end of out, after the line feed
// pushed from outside, and may start another top-level value.
TEST(StreamWriter, OutputHoldsEveryFinishedValue) {
  std::string out;
  StreamWriter writer(out);
  writer.begin_object();
  writer.key("a");
  writer.value(uint64_t{1});
  // The middle of a document reaches the output on flush.
  writer.flush();
  EXPECT_EQ(out, "{\"a\":1");
  writer.end_object();
  EXPECT_EQ(out, "{\"a\":1}");
  out.push_back('\n');
  writer.value(uint64_t{2});
  EXPECT_EQ(out, "{\"a\":1}\n2");
}

}  // namespace
}  // namespace zub::json
