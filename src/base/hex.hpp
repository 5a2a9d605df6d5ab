// Hex digits: encoding of bytes (lower case; upper case for percent-encoding) and decoding of
// single digits, for every writer and parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zub::core {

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

// Writes 2 * size digits at `out` without separators; returns the end.
// Requires: room for 2 * size characters. Inline: the JSON writers call it per payload.
inline char* put_hex_lower(char* out, const uint8_t* bytes, size_t size) noexcept {
  for (size_t i = 0; i < size; ++i) out = put_hex_lower(out, bytes[i]);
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

}  // namespace zub::core
