// Lexer of the software filter language.
#include "filter/filter_lexer.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "filter/filter_error.hpp"
#include "filter/filter_number.hpp"

namespace zub::filter {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ident_start(char c) noexcept { return is_letter(c) || c == '_'; }
// A dot is an identifier character, so a dotted name lexes as one Ident token; dots and digits may
// only follow a letter or underscore.
bool is_ident_char(char c) noexcept { return is_ident_start(c) || is_digit(c) || c == '.'; }

// Appends one byte of the text as the character of the same number (U+0000..U+00FF).
void append_byte_as_char(std::string& out, unsigned char byte) {
  // Each byte becomes the code point of the same value: byte 0xE9 gives 0xC0|3 = 0xC3 then
  // 0x80|0x29 = 0xA9, the UTF-8 form of U+00E9.
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

[[noreturn]] void unexpected_character(size_t column, char byte) {
  std::string shown;
  // Passing the byte through append_byte_as_char keeps the message valid UTF-8 even for a stray
  // byte of 0x80 or above.
  append_byte_as_char(shown, static_cast<unsigned char>(byte));
  throw filter_error(column, fmt::format("unexpected character '{}'", shown));
}

// Ticks of the 60 MHz board clock per unit of a time suffix (already lower-cased).
bool time_scale(std::string_view suffix, double& scale) noexcept {
  // No suffix means the number is already in ticks. At 60 ticks per microsecond, "5us" is 300
  // ticks.
  if (suffix.empty()) {
    scale = 1;
  } else if (suffix == "ns") {
    scale = 0.06;
  } else if (suffix == "us") {
    scale = 60;
  } else if (suffix == "ms") {
    scale = 60000;
  } else if (suffix == "s") {
    scale = 60000000;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string_view trim_filter_text(std::string_view text) noexcept { return base::trim_unicode_space(text); }

void FilterLexer::next(FilterToken& token) {
  // Only these four count as blanks between tokens; other white space is an error.
  while (pos_ < text_.size() &&
         (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\f' ||
          text_[pos_] == '\r')) {
    ++pos_;
  }
  token.column = pos_;
  if (pos_ >= text_.size()) {
    token.kind = FilterTokenKind::End;
    return;
  }
  const char c = text_[pos_];
  const char following = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
  auto op = [&](FilterOp value, size_t length) {
    token.kind = FilterTokenKind::Op;
    token.op = value;
    pos_ += length;
  };
  switch (c) {
    case '"':
    case '\'':
      lex_string(token);
      return;
    case '=':
      // A lone '=' is refused; only "==" compares.
      if (following != '=') unexpected_character(pos_, c);
      op(FilterOp::Eq, 2);
      return;
    case '!':
      if (following == '=') {
        op(FilterOp::Ne, 2);
      } else {
        token.kind = FilterTokenKind::Not;
        ++pos_;
      }
      return;
    case '<':
      following == '=' ? op(FilterOp::Le, 2) : op(FilterOp::Lt, 1);
      return;
    case '>':
      following == '=' ? op(FilterOp::Ge, 2) : op(FilterOp::Gt, 1);
      return;
    case '&':
      if (following != '&') unexpected_character(pos_, c);
      op(FilterOp::And, 2);
      return;
    case '|':
      if (following != '|') unexpected_character(pos_, c);
      op(FilterOp::Or, 2);
      return;
    case '(':
      token.kind = FilterTokenKind::LParen;
      ++pos_;
      return;
    case ')':
      token.kind = FilterTokenKind::RParen;
      ++pos_;
      return;
    case ',':
      token.kind = FilterTokenKind::Comma;
      ++pos_;
      return;
    default:
      break;
  }
  // A minus always starts a number, never an operator, so "-x" is an error from lex_number rather
  // than a negation.
  if (is_digit(c) || c == '-') {
    lex_number(token);
    return;
  }
  if (is_ident_start(c)) {
    const size_t start = pos_;
    while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
    token.kind = FilterTokenKind::Ident;
    token.ident = text_.substr(start, pos_ - start);
    return;
  }
  unexpected_character(pos_, c);
}

void FilterLexer::lex_string(FilterToken& token) {
  const size_t start = pos_;
  const char quote = text_[pos_++];
  token.kind = FilterTokenKind::Str;
  token.text.clear();
  while (pos_ < text_.size()) {
    char c = text_[pos_++];
    // Only the quote that opened the string closes it; the other quote character is plain text
    // inside.
    if (c == quote) return;
    if (c == '\\') {
      // Apart from n, r and t, an escaped byte, quote and backslash included, stands for itself; a
      // backslash at the very end falls through to the unterminated error.
      if (pos_ >= text_.size()) break;
      c = text_[pos_++];
      if (c == 'n') {
        c = '\n';
      } else if (c == 'r') {
        c = '\r';
      } else if (c == 't') {
        c = '\t';
      }
    }
    append_byte_as_char(token.text, static_cast<unsigned char>(c));
  }
  // The error column is the opening quote, not the end of the text.
  throw filter_error(start, "unterminated string");
}

void FilterLexer::lex_number(FilterToken& token) {
  const size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) {
    ++pos_;
    const bool digit_follows = pos_ < text_.size() && is_digit(text_[pos_]);
    const bool fraction_follows =
        pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1]);
    // Accepts "-5" and "-.5"; "-" or "-." alone fails at the minus sign's column.
    if (!digit_follows && !fraction_follows) throw filter_error(start, "expected number");
  }
  double value;
  if (pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
    pos_ += 2;
    uint64_t bits = 0;
    size_t digits = 0;
    bool too_large = false;
    for (; pos_ < text_.size(); ++pos_) {
      const int digit = base::hex_digit_value(text_[pos_]);
      if (digit < 0) break;
      ++digits;
      // Leading zeros keep bits at 0 and never trip this; with a seventeenth significant digit,
      // e.g. 0x10000000000000000, the top nibble is already set, so the next shift would lose
      // bits.
      if (bits >> 60 != 0) too_large = true;
      bits = (bits << 4) | static_cast<uint64_t>(digit);
    }
    if (digits == 0 || too_large) throw filter_error(start, "invalid hexadecimal number");
    value = static_cast<double>(bits);
  } else {
    const size_t digits_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // A dot counts as part of the number only when a digit follows, so "5." leaves the dot for the
    // next call, which rejects it. No exponent is read, so in "1e3" the e is taken as a time
    // suffix and refused.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
      ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    value = decimal_to_double(text_.substr(digits_start, pos_ - digits_start));
  }
  if (negative) value = -value;

  const size_t suffix_start = pos_;
  char suffix[3] = {};
  size_t suffix_length = 0;
  while (pos_ < text_.size() && is_letter(text_[pos_])) {
    // Only suffixes of up to two letters can be known; longer ones need no copy.
    if (suffix_length < 3) {
      suffix[suffix_length] = base::ascii_lower(text_[pos_]);
    }
    ++suffix_length;
    ++pos_;
  }
  double scale = 1;
  // A run longer than two letters can never be a known suffix; time_scale rejects the rest.
  if (suffix_length > 2 || !time_scale(std::string_view(suffix, suffix_length), scale)) {
    const std::string lowered = base::ascii_lower(text_.substr(suffix_start, suffix_length));
    throw filter_error(suffix_start, fmt::format("unknown time suffix '{}'", lowered));
  }
  token.kind = FilterTokenKind::Number;
  // "2ms" becomes 2 × 60000 = 120000 ticks; "-1.5us" becomes -90.
  token.number = value * scale;
}

}  // namespace zub::filter
