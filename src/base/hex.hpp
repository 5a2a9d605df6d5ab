// Hex digits: encoding of bytes (lower case; upper case for percent-encoding) and decoding of
// single digits, for every writer and parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>  // _mm_* (SSE2)
#endif

namespace zub::base {

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// Writes the two lower-case digits of `byte`, high nibble first; returns the end.
inline char* put_hex_lower(char* out, uint8_t byte) noexcept {
  *out++ = kHexDigitsLower[byte >> 4];
  *out++ = kHexDigitsLower[byte & 0x0F];
  return out;
}

// Writes the two upper-case digits of `byte`, high nibble first; returns the end (percent-encoding).
inline char* put_hex_upper(char* out, uint8_t byte) noexcept {
  *out++ = kHexDigitsUpper[byte >> 4];
  *out++ = kHexDigitsUpper[byte & 0x0F];
  return out;
}

// The two lower-case digits of each byte value, high nibble first.
inline constexpr std::array<std::array<char, 2>, 256> kHexPairsLower = [] {
  std::array<std::array<char, 2>, 256> table{};
  for (size_t b = 0; b < 256; ++b) table[b] = {kHexDigitsLower[b >> 4], kHexDigitsLower[b & 0x0F]};
  return table;
}();

// Writes 2 * size digits at `out` without separators; returns the end.
// Requires: room for 2 * size characters. Inline: the JSON writers call it per payload, where
// most bytes of a record's view are hex. Sixteen bytes a round in vector registers where the
// target has them (SSE2 on every x86-64), then one table lookup per byte for the rest.
inline char* put_hex_lower(char* out, const uint8_t* bytes, size_t size) noexcept {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i letter_step = _mm_set1_epi8('a' - '0' - 10);
  // A nibble's digit: '0' + n, plus the step up to 'a' for n above 9.
  const auto digits = [&](__m128i nibbles) {
    const __m128i above_nine = _mm_cmpgt_epi8(nibbles, nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), _mm_and_si128(above_nine, letter_step));
  };
  for (; i + 16 <= size; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(in, 4), low_nibble));
    const __m128i low = digits(_mm_and_si128(in, low_nibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi8(high, low));
    out += 32;
  }
#endif
  for (; i + 8 <= size; i += 8) {
    for (size_t k = 0; k < 8; ++k) std::memcpy(out + 2 * k, kHexPairsLower[bytes[i + k]].data(), 2);
    out += 16;
  }
  for (; i < size; ++i) {
    std::memcpy(out, kHexPairsLower[bytes[i]].data(), 2);
    out += 2;
  }
  return out;
}

// Two lower-case hex digits per byte, high nibble first ("5aa5" for 5A A5).
std::string hex_lower(std::span<const uint8_t> bytes);

// The value of one hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zub::base
