// UTF-8 sequence check shared by the reader (which refuses bad text) and the writers (which repair it).
#pragma once

#include <cstddef>

namespace zub::json {

struct Utf8Sequence {
  size_t length;  // a valid sequence's length, or the length of the longest valid-looking prefix (>= 1)
  bool valid;
};

// Checks the sequence that starts at `p` (which must be before `end` and not ASCII) against the
// well-formed byte ranges: no overlong forms, no surrogates, nothing above U+10FFFF.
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

}  // namespace zub::json
