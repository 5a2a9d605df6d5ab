// UTF-8 text shared by every module: validation, repair, encoding, code points and the
// Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zub::base {

struct Utf8Sequence {
  size_t length;  // a valid sequence's length, or the length of the longest valid-looking prefix (>= 1)
  bool valid;
};

// Checks the sequence that starts at `p` (which must be before `end` and not ASCII) against the
// well-formed byte ranges: no overlong forms, no surrogates, nothing above U+10FFFF.
// Inline: the JSON reader and writers call it per non-ASCII character.
inline Utf8Sequence scan_utf8(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = *p;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t i = 1; i < length; ++i) {
    if (p + i == end) return {i, false};
    const unsigned char c = p[i];
    if (c < low || c > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Appends the UTF-8 form of `c`. Requires: c is a Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
// Requires: the sequence at `pos` is well formed, pos < text.size().
char32_t next_code_point(std::string_view text, size_t& pos) noexcept;

// The Unicode White_Space property (tabs, line ends, spaces, NEL, NBSP, the U+2000 block, ...).
bool is_unicode_space(char32_t c) noexcept;

// `text` without Unicode white space at either end; a byte that is not well-formed UTF-8 ends
// the trimming on its side.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace zub::base
