// Strict JSON reader: bytes to a value, or an error with the reader's message and position.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::json {

// Arrays and objects nested deeper than this are refused with "recursion limit exceeded".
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

// The whole text must be exactly one JSON value, optionally surrounded by white space.
// Throws ParseError.
nlohmann::json parse(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::KeepLast);

// The same, keeping members in the order the text gives them (config.json).
nlohmann::ordered_json parse_ordered(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

}  // namespace zub::json
