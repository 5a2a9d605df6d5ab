// Tests of the strict JSON reader: values and their number kinds, errors with exact positions,
// repeated keys, the nesting limit.
#include "json/reader.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zub::json {
namespace {

using nlohmann::json;
using Type = json::value_t;

// Kinds follow the text: an integer that fits u64 is unsigned, a negative one that fits i64 is
// signed, and anything beyond those ranges, any fraction or exponent, and -0 are floating point.
TEST(JsonReader, NumberKinds) {
  struct Row {
    const char* text;
    Type type;
  };
  const Row rows[] = {
      {"0", Type::number_unsigned},
      {"18446744073709551615", Type::number_unsigned},
      {"18446744073709551616", Type::number_float},
      {"-1", Type::number_integer},
      {"-9223372036854775808", Type::number_integer},
      {"-9223372036854775809", Type::number_float},
      {"-0", Type::number_float},
      {"3.0", Type::number_float},
      {"1e2", Type::number_float},
      {"1E+2", Type::number_float},
      {"0.5e-3", Type::number_float},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse(row.text).type(), row.type);
  }
  // Both integer extremes are held without loss.
  EXPECT_EQ(parse("18446744073709551615").get_ref<const json::number_unsigned_t&>(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808").get_ref<const json::number_integer_t&>(),
            std::numeric_limits<int64_t>::min());
  // -0 is kept as a float so its sign survives.
  EXPECT_TRUE(std::signbit(parse("-0").get_ref<const json::number_float_t&>()));
  EXPECT_EQ(parse("18446744073709551616").get_ref<const json::number_float_t&>(), 18446744073709551616.0);
  // Underflow rounds to 0 without error, while overflow such as 1e309 is an error in SyntaxErrors.
  EXPECT_EQ(parse("1e-400").get_ref<const json::number_float_t&>(), 0.0);
  EXPECT_EQ(parse("4.9406564584124654e-324").get_ref<const json::number_float_t&>(),
            std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse("1.7976931348623157e308").get_ref<const json::number_float_t&>(),
            std::numeric_limits<double>::max());
}

TEST(JsonReader, StringsAndStructure) {
  // Escapes decode into UTF-8, the surrogate pair included; object equality ignores member order,
  // so the differently ordered text compares equal.
  const json value = parse(" {\"b\": [true, false, null], \"a\": \"x\\u00e9\\ud83d\\ude00\\n\\/\", \"c\": {}} \r\n");
  EXPECT_EQ(value, json::parse(R"({"a": "xé😀\n/", "b": [true, false, null], "c": {}})"));
  EXPECT_EQ(parse("\"\\u0000\"").get_ref<const std::string&>(), std::string(1, '\0'));
  EXPECT_EQ(parse("\"é\"").get_ref<const std::string&>(), "é");
}

TEST(JsonReader, SyntaxErrors) {
  struct Row {
    std::string text;
    std::string message;
    size_t line;
    size_t column;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value", 1, 0},
      {" ", "EOF while parsing a value", 1, 1},
      {"\n\n", "EOF while parsing a value", 3, 0},
      {"{} x", "trailing characters", 1, 4},
      {"{}\n{}", "trailing characters", 2, 1},
      {"1 2", "trailing characters", 1, 3},
      {"x", "expected value", 1, 1},
      {"[1,\n  x]", "expected value", 2, 3},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"tru", "EOF while parsing a value", 1, 3},
      {"trux", "expected ident", 1, 4},
      {"nul1", "expected ident", 1, 4},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1,]", "trailing comma", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1,", "EOF while parsing an object", 1, 7},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1, 2}", "key must be a string", 1, 9},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\ud800\"", "lone leading surrogate in hex escape", 1, 8},
      {"\"\\ud800\\u0041\"", "invalid unicode code point", 1, 13},
      {"\"\\udc00\"", "invalid unicode code point", 1, 7},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\xC3(\"", "invalid UTF-8 in string", 1, 2},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-x", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"[1ex]", "invalid number", 1, 4},
      {"+1", "expected value", 1, 1},
      {".5", "expected value", 1, 1},
      {"1e309", "number out of range", 1, 5},
      {"[-1.5e400]", "number out of range", 1, 9},
      {"[NaN]", "expected value", 1, 2},
  };
  // ADD_FAILURE flags a row that parses; what() joins the message and the position in one text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      parse(row.text);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& error) {
      EXPECT_EQ(error.message(), row.message);
      EXPECT_EQ(error.line(), row.line);
      EXPECT_EQ(error.column(), row.column);
      EXPECT_EQ(std::string(error.what()),
                row.message + " at line " + std::to_string(row.line) + " column " + std::to_string(row.column));
    }
  }
}

// Plain parse keeps the last value of a repeated key and drops the earlier ones, even of another
// type.
TEST(JsonReader, RepeatedKeyKeepsLastValue) {
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})"), json::parse(R"({"a": 2})"));
  EXPECT_EQ(parse(R"({"a": {"x": 1}, "b": 0, "a": [3]})"), json::parse(R"({"a": [3], "b": 0})"));
  // KeepLast leaves b at its first position in the text but with its last value, 3.
  const auto ordered = parse_ordered(R"({"b": 1, "a": 2, "b": 3})", DuplicateKeys::KeepLast);
  EXPECT_EQ(ordered.dump(), R"({"b":3,"a":2})");
}

TEST(JsonReader, RepeatedKeyRejected) {
  try {
    parse(R"({"quota_bytes": 1, "quota_bytes": 2})", DuplicateKeys::Reject);
    ADD_FAILURE() << "no error";
  } catch (const ParseError& error) {
    // Column 32 is the closing quote of the second "quota_bytes", the point where the key is known
    // to repeat.
    EXPECT_STREQ(error.what(), "duplicate field `quota_bytes` at line 1 column 32");
  }
  // Nested objects are checked too, and the same key in sibling objects is no repetition.
  EXPECT_THROW(parse_ordered(R"({"a": [{"x": 1, "x": 1}]})"), ParseError);
  EXPECT_NO_THROW(parse_ordered(R"([{"x": 1}, {"x": 1}])"));
}

TEST(JsonReader, OrderedKeepsTextOrder) {
  // An ordered parse keeps members in text order when dumped, where a sorted object would put "a"
  // first.
  EXPECT_EQ(parse_ordered(R"({"z": 1, "a": {"y": 2, "b": 3}})").dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(JsonReader, NestingLimit) {
  // kMaxDepth levels of arrays are accepted, and the object text below shows objects count the
  // same way.
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(deepest));
  const std::string objects = [] {
    std::string text;
    for (size_t i = 0; i < kMaxDepth; ++i) text += "{\"a\":";
    text += "1";
    for (size_t i = 0; i < kMaxDepth; ++i) text += "}";
    return text;
  }();
  EXPECT_NO_THROW(parse(objects));

  struct Row {
    const char* name;
    std::string text;
    size_t column;
  };
  // The error column is that of the first opening bracket one level too deep, kMaxDepth + 1, even
  // in a mebibyte of input, so reading stops there; each object level is 5 bytes, so its
  // (kMaxDepth + 1)-th '{' sits at column 5 × kMaxDepth + 1.
  const Row rows[] = {
      {"one level too deep", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), kMaxDepth + 1},
      {"object inside the deepest array", std::string(kMaxDepth, '[') + "{}" + std::string(kMaxDepth, ']'),
       kMaxDepth + 1},
      {"a mebibyte of brackets", std::string(1 << 20, '['), kMaxDepth + 1},
      {"a mebibyte of objects",
       [] {
         std::string text;
         while (text.size() < (1 << 20)) text += "{\"a\":";
         return text;
       }(),
       kMaxDepth * 5 + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      parse(row.text);
      ADD_FAILURE() << "no error";
    } catch (const ParseError& error) {
      EXPECT_EQ(error.message(), "recursion limit exceeded");
      EXPECT_EQ(error.line(), 1u);
      EXPECT_EQ(error.column(), row.column);
    }
  }
}

}  // namespace
}  // namespace zub::json
