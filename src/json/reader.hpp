// Strict JSON reader: bytes to a value, or an error with the reader's message and position.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::json {

// Arrays and objects nested deeper than this are refused with "recursion limit exceeded":
// 128 nested levels are read, the opening bracket of the 129th is the error. The reader recurses
// once per level, so this also bounds its stack use.
inline constexpr size_t kMaxDepth = 128;

// What a key given twice in one object does.
enum class DuplicateKeys {
  KeepLast,  // request bodies: the last value wins
  Reject,    // config.json: "duplicate field `{}`"
};

class ParseError : public std::runtime_error {
 public:
  ParseError(std::string message, size_t line, size_t column);
  // The reader's message alone ("EOF while parsing a value").
  const std::string& message() const noexcept { return message_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }
  // what() is "{message} at line {line} column {column}".

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

// The whole text must be exactly one JSON value, optionally surrounded by white space
// (space, tab, line feed, carriage return). Throws ParseError.
//
// Numbers: an integer literal (no fraction, no exponent) that fits is an unsigned integer when
// it has no minus sign and a signed one when it has; every other number is a double, and so is
// -0 (its sign survives) and an integer beyond 64 bits. A literal too large for a double is
// "number out of range"; one too small reads as zero.
// Strings must be valid UTF-8; \u escapes must pair surrogates.
// Positions: lines count from 1; the column is the number of bytes from the start of the line
// up to and including the byte where the error was found (at the end of the text: up to the end).
// Messages: "EOF while parsing a value" (also a list, an object, a string), "trailing
// characters", "expected value", "expected ident", "expected `,` or `]`", "expected `,` or `}`",
// "expected `:`", "key must be a string", "trailing comma", "invalid number", "number out of
// range", "invalid escape", "lone leading surrogate in hex escape", "invalid unicode code point",
// "control character (\u0000-\u001F) found while parsing a string", "invalid UTF-8 in string",
// "recursion limit exceeded", "duplicate field `{}`".
nlohmann::json parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// The same, keeping members in the order the text gives them (config.json).
nlohmann::ordered_json parse_ordered(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

}  // namespace zub::json
