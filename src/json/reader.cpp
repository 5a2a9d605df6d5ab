// Strict JSON reader: recursive descent whose depth is bounded by kMaxDepth, so the stack stays small.
#include "json/reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace zub::json {

// The base what() text carries the position, while message_ keeps only the bare reader message, so
// callers can compare or show it without taking the formatted string apart.
ParseError::ParseError(std::string message, size_t line, size_t column)
    : std::runtime_error(fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

constexpr char kControlInString[] = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when a literal that from_chars found out of range is too large (rather than too small):
// the decimal exponent of its first significant digit is positive.
bool overflows(const char* begin, const char* end) {
  // The literal was already checked by parse_number, so every byte after an 'e' is a sign or a
  // digit. For "1e400" the position is 0 and the exponent 400, so it is too large; for
  // "0.0001e-400" the sum is -4 - 400, so it is too small.
  const char* p = begin;
  if (*p == '-') ++p;
  const char* integer = p;
  while (p != end && is_digit(*p)) ++p;
  const char* integer_end = p;
  int64_t position = 0;  // decimal exponent of the first significant digit, before the explicit one
  bool found = false;
  for (const char* d = integer; d != integer_end; ++d) {
    if (*d != '0') {
      // In the integer digits "123", the first nonzero digit '1' has two digits after it, so its
      // position is 2.
      position = integer_end - d - 1;
      found = true;
      break;
    }
  }
  if (p != end && *p == '.') {
    ++p;
    for (int64_t i = 1; p != end && is_digit(*p); ++p, ++i) {
      // This is reached only when the integer part was all zeros. In "0.005" the '5' is the third
      // fraction digit, so the position is -3.
      if (!found && *p != '0') {
        found = true;
        position = -i;
      }
    }
  }
  // A mantissa that is all zeros cannot be too large, whatever its exponent.
  if (!found) return false;
  int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    for (; p != end; ++p) {
      // Capping the accumulation keeps exponent inside int64 even when the exponent has very many
      // digits.
      if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// Serves nlohmann::json and nlohmann::ordered_json alike. p_ is the only moving state: each
// parse_* routine starts with p_ on the first byte of its token and leaves it just past the last
// byte. Every failure throws ParseError, so run() returns a root only when the whole text was
// accepted.
template <typename Json>
class Parser {
 public:
  Parser(std::string_view text, DuplicateKeys duplicates)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), duplicates_(duplicates) {}

  Json run() {
    Json root;
    skip_white_space();
    // The root value has depth 0; each array or object adds one level as it is entered.
    parse_value(root, 0);
    skip_white_space();
    if (p_ != end_) fail_here("trailing characters");
    return root;
  }

 private:
  // The error's position is the byte count up to and including the byte where it was found.
  [[noreturn]] void fail_at(std::string message, size_t consumed) const {
    // Lines and columns are worked out by scanning from the start only once parsing has failed, so
    // the parse itself tracks no position. The column counts bytes from just after the last
    // newline before the error.
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < consumed; ++i) {
      if (begin_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw ParseError(std::move(message), line, consumed - line_start);
  }
  [[noreturn]] void fail_here(std::string message) const {
    // The current byte is counted too. For "[1,]" the trailing comma is found at ']' (index 3), so
    // the error is at column 4.
    fail_at(std::move(message), static_cast<size_t>(p_ - begin_) + 1);
  }
  [[noreturn]] void fail_eof(std::string message) const {
    // At the end of the text there is no byte to point at, so the position is the whole length.
    // For example, "[1" gives column 2.
    fail_at(std::move(message), static_cast<size_t>(end_ - begin_));
  }

  // Only these four bytes are white space. Any other byte, such as a form feed, ends the skip and
  // is reported by the caller.
  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  // `depth` counts the arrays and objects that enclose this value.
  void parse_value(Json& out, size_t depth) {
    if (p_ == end_) fail_eof("EOF while parsing a value");
    switch (*p_) {
      case '{':
        // The depth is raised here but checked inside parse_object and parse_array. So with
        // kMaxDepth 128, the error points at the 129th opening bracket in a row.
        parse_object(out, depth + 1);
        return;
      case '[':
        parse_array(out, depth + 1);
        return;
      case '"': {
        std::string text;
        parse_string(text);
        out = std::move(text);
        return;
      }
      case 't':
        // The first byte only chose the literal; parse_literal checks every byte. So "nul" at the
        // end of the text is an EOF error, and "nil" is "expected ident" at the 'i'.
        parse_literal("true");
        out = true;
        return;
      case 'f':
        parse_literal("false");
        out = false;
        return;
      case 'n':
        parse_literal("null");
        out = nullptr;
        return;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          parse_number(out);
          return;
        }
        // A byte that cannot begin any value, such as '}' or '+', ends up here.
        fail_here("expected value");
    }
  }

  void parse_literal(std::string_view word) {
    for (char expected : word) {
      if (p_ == end_) fail_eof("EOF while parsing a value");
      if (*p_ != expected) fail_here("expected ident");
      ++p_;
    }
  }

  void parse_array(Json& out, size_t depth) {
    if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    ++p_;
    // The value is first set to an empty array, and elements are then added through a pointer to
    // its underlying array_t.
    out = Json::array();
    auto& array = *out.template get_ptr<typename Json::array_t*>();
    skip_white_space();
    if (p_ == end_) fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      // Only the newest element is filled while the array itself stays untouched.
      array.emplace_back();
      parse_value(array.back(), depth);
      skip_white_space();
      if (p_ == end_) fail_eof("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        return;
      }
      if (*p_ != ',') fail_here("expected `,` or `]`");
      ++p_;
      skip_white_space();
      // Looking ahead after the comma turns "[1,]" into a trailing comma error. At the end of the
      // text the loop goes on, and parse_value reports the EOF.
      if (p_ != end_ && *p_ == ']') fail_here("trailing comma");
    }
  }

  void parse_object(Json& out, size_t depth) {
    if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    ++p_;
    out = Json::object();
    auto& object = *out.template get_ptr<typename Json::object_t*>();
    skip_white_space();
    if (p_ == end_) fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      return;
    }
    std::string key;
    for (;;) {
      // p_ is not at the end here: the empty-object check or the look-ahead after each comma has
      // already ruled that out.
      if (*p_ != '"') fail_here("key must be a string");
      key.clear();
      parse_string(key);
      // The key is looked up before its value is parsed, so Reject can fail as soon as the key is
      // complete.
      auto existing = object.find(key);
      if (existing != object.end() && duplicates_ == DuplicateKeys::Reject) {
        // p_ is just past the key's closing quote, so the column points at that quote. For
        // {"a":1,"a":2} the error is at column 10.
        fail_at(fmt::format("duplicate field `{}`", key), static_cast<size_t>(p_ - begin_));
      }
      skip_white_space();
      if (p_ == end_) fail_eof("EOF while parsing an object");
      if (*p_ != ':') fail_here("expected `:`");
      ++p_;
      skip_white_space();
      Json* slot;
      if (existing != object.end()) {
        // The last value wins; the member keeps its first place in an ordered object.
        slot = &existing->second;
        *slot = Json();
      } else {
        // operator[] inserts a null member under the new key, and parse_value then fills it in
        // place.
        slot = &object[key];
      }
      // Nested parsing changes only the contents of *slot and never which members this object has.
      parse_value(*slot, depth);
      skip_white_space();
      if (p_ == end_) fail_eof("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        return;
      }
      if (*p_ != ',') fail_here("expected `,` or `}`");
      ++p_;
      skip_white_space();
      if (p_ == end_) fail_eof("EOF while parsing an object");
      // This is the same look-ahead as in parse_array: {"a":1,} fails at the '}' with trailing
      // comma.
      if (*p_ == '}') fail_here("trailing comma");
    }
  }

  // Requires: *p_ == '"'. Leaves p_ after the closing quote.
  void parse_string(std::string& out) {
    ++p_;
    for (;;) {
      // Runs of plain printable ASCII are copied with one append. The scan stops at a quote, a
      // backslash, a control byte, or any byte of 0x80 and up.
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) fail_eof("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c == '\\') {
        parse_escape(out);
      } else if (c < 0x20) {
        fail_here(kControlInString);
      } else {
        // A multi-byte character is copied byte for byte, but only when base::scan_utf8 reports it
        // valid; otherwise the error points at its first byte.
        const auto* here = reinterpret_cast<const unsigned char*>(p_);
        const base::Utf8Sequence sequence = base::scan_utf8(here, reinterpret_cast<const unsigned char*>(end_));
        if (!sequence.valid) fail_here("invalid UTF-8 in string");
        out.append(p_, sequence.length);
        p_ += sequence.length;
      }
    }
  }

  // Requires: *p_ == '\\'.
  void parse_escape(std::string& out) {
    ++p_;
    if (p_ == end_) fail_eof("EOF while parsing a string");
    switch (*p_) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++p_;
        // parse_hex4 moves p_ past the four digits, which is why this case returns instead of
        // reaching the final ++p_.
        uint32_t code = parse_hex4();
        // A low surrogate with no high surrogate before it is refused. consumed() ends after the
        // fourth hex digit, so the column points at that digit.
        if (code >= 0xDC00 && code <= 0xDFFF) fail_at("invalid unicode code point", consumed());
        if (code >= 0xD800 && code <= 0xDBFF) {
          // Checking p_ + 1 keeps the read of p_[1] below inside the text. A single backslash at
          // the very end is reported as EOF.
          if (p_ == end_ || (p_ + 1 == end_ && *p_ == '\\')) fail_eof("EOF while parsing a string");
          if (p_[0] != '\\' || p_[1] != 'u') fail_here("lone leading surrogate in hex escape");
          p_ += 2;
          const uint32_t low = parse_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_at("invalid unicode code point", consumed());
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        base::append_utf8(out, code);
        return;
      }
      default:
        fail_here("invalid escape");
    }
    // The single-character escapes leave p_ on the escape letter, so one step moves past it.
    ++p_;
  }

  uint32_t parse_hex4() {
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) fail_eof("EOF while parsing a string");
      const int digit = base::hex_digit_value(*p_);
      if (digit < 0) fail_here("invalid escape");
      code = code * 16 + static_cast<uint32_t>(digit);
      ++p_;
    }
    return code;
  }

  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }

  void expect_digit() {
    if (p_ == end_) fail_eof("EOF while parsing a value");
    if (!is_digit(*p_)) fail_here("invalid number");
  }

  // Checks the JSON number grammar while scanning, and builds the integer value on the side so
  // that plain integers need no from_chars.
  void parse_number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    expect_digit();
    uint64_t magnitude = 0;
    bool too_long = false;
    if (*p_ == '0') {
      ++p_;
      // A leading zero must stand alone: "01" fails at the '1', while "0.5" and "0e1" are
      // accepted.
      if (p_ != end_ && is_digit(*p_)) fail_here("invalid number");
    } else {
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const auto digit = static_cast<uint64_t>(*p_ - '0');
        // too_long is set before magnitude * 10 + digit would pass UINT64_MAX. So
        // 18446744073709551615 still fits, while 18446744073709551616 becomes a double.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) too_long = true;
        magnitude = magnitude * 10 + digit;
      }
    }
    bool fractional = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      expect_digit();
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fractional = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      expect_digit();
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fractional = true;
    }
    if (!fractional && !too_long) {
      constexpr uint64_t kMostNegative = uint64_t{1} << 63;
      if (!negative) {
        out = magnitude;
        return;
      }
      // -0 is a float, so that the sign survives.
      if (magnitude != 0 && magnitude <= kMostNegative) {
        // Negating an int64 cannot produce -9223372036854775808, so that value is set directly.
        // -9223372036854775809 is above kMostNegative and becomes a double.
        out = magnitude == kMostNegative ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
        return;
      }
    }
    double number = 0;
    // The text already matches the JSON grammar, which from_chars also accepts, so the only error
    // checked here is the range error.
    const auto result = std::from_chars(start, p_, number);
    if (result.ec == std::errc::result_out_of_range) {
      // Only a literal that is too large is an error: 1e400 fails, while 1e-400 falls through and
      // becomes zero.
      if (overflows(start, p_)) fail_at("number out of range", consumed());
      number = negative ? -0.0 : 0.0;  // too small to hold: reads as zero
    }
    out = number;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  DuplicateKeys duplicates_;
};

}  // namespace

nlohmann::json parse(std::string_view text, DuplicateKeys duplicates) {
  return Parser<nlohmann::json>(text, duplicates).run();
}

nlohmann::ordered_json parse_ordered(std::string_view text, DuplicateKeys duplicates) {
  // Unlike parse, this function rejects duplicate keys by default.
  return Parser<nlohmann::ordered_json>(text, duplicates).run();
}

}  // namespace zub::json
