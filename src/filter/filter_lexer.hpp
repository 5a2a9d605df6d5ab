// Lexer of the software filter language: trims the expression and turns it into tokens,
// one at a time, each with the column where it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zub::filter {

// Removes Unicode white space (UTF-8 encoded) from both ends.
std::string_view trim_filter_text(std::string_view text) noexcept;

enum class FilterTokenKind : uint8_t { Ident, Number, Str, Op, LParen, RParen, Comma, Not, End };

// The operators of an Op token.
enum class FilterOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, And, Or };

struct FilterToken {
  FilterTokenKind kind = FilterTokenKind::End;
  FilterOp op = FilterOp::Eq;  // Op
  size_t column = 0;           // byte offset of the first byte (of the minus sign of -5)
  double number = 0;           // Number, already scaled by its time suffix
  std::string_view ident;      // Ident: a view of the lexed text
  std::string text;            // Str: the decoded string, UTF-8 encoded
};

// Reads tokens from a trimmed expression; the lexer keeps a view, so the text must outlive it.
// Makes no allocation except for the contents of Str tokens.
class FilterLexer {
 public:
  explicit FilterLexer(std::string_view text) noexcept : text_(text) {}

  // Fills `token` with the next token, or with End (column: the text's length) at the end.
  // Throws: CoreError (config, "filter error at column {}: {}") for a lexical error.
  void next(FilterToken& token);

 private:
  void lex_string(FilterToken& token);
  void lex_number(FilterToken& token);

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace zub::filter
