// JSON text primitives: string escaping with UTF-8 repair, integers and shortest round-trip doubles.
#include "json/primitives.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/utf8.hpp"

namespace zub::json {

namespace {

// Decimal exponents written in plain notation; beyond them the exponent form is shorter to read.
constexpr int kPlainExponentMin = -5;
constexpr int kPlainExponentMax = 15;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      const char text[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(text, 6);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p != end) {
    const auto* run = p;
    for (uint64_t chunk; end - p >= 8; p += 8) {
      std::memcpy(&chunk, p, sizeof chunk);
      if (!plain_chunk(chunk)) break;
    }
    while (p != end && kPlainByte[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    if (*p < 0x80) {
      append_escape(out, *p);
      ++p;
      continue;
    }
    const Utf8Sequence sequence = scan_utf8(p, end);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(p), sequence.length);
    } else {
      out.append(kReplacement, 3);
    }
    p += sequence.length;
  }
  out.push_back('"');
}

char* put_unsigned_wide(char* at, uint64_t number) { return std::to_chars(at, at + kNumberTextMax, number).ptr; }

char* put_signed(char* at, int64_t number) {
  if (number >= 0) return put_unsigned(at, static_cast<uint64_t>(number));
  return std::to_chars(at, at + kNumberTextMax, number).ptr;
}

void append_unsigned(std::string& out, uint64_t number) {
  char buffer[kNumberTextMax];
  out.append(buffer, static_cast<size_t>(put_unsigned(buffer, number) - buffer));
}

void append_signed(std::string& out, int64_t number) {
  char buffer[kNumberTextMax];
  out.append(buffer, static_cast<size_t>(put_signed(buffer, number) - buffer));
}

char* put_double(char* at, double number) {
  if (!std::isfinite(number)) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  // The scientific form gives the shortest digits and the exponent; the layout is ours.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  digits[0] = '0';
  size_t count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  // to_chars writes at least "e+00"; its buffer is not NUL-terminated.
  ++p;
  const bool negative_exponent = *p == '-';
  int exponent = 0;
  std::from_chars(p + 1, end, exponent);
  if (negative_exponent) exponent = -exponent;

  char* w = at;
  if (negative) *w++ = '-';
  if (exponent >= kPlainExponentMin && exponent <= kPlainExponentMax) {
    if (exponent >= 0) {
      const size_t whole = static_cast<size_t>(exponent) + 1;
      for (size_t i = 0; i < whole; ++i) *w++ = i < count ? digits[i] : '0';
      *w++ = '.';
      if (count > whole) {
        std::memcpy(w, digits + whole, count - whole);
        w += count - whole;
      } else {
        *w++ = '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      for (int i = -1; i > exponent; --i) *w++ = '0';
      std::memcpy(w, digits, count);
      w += count;
    }
  } else {
    *w++ = digits[0];
    if (count > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, count - 1);
      w += count - 1;
    }
    *w++ = 'e';
    w = std::to_chars(w, at + kNumberTextMax, exponent).ptr;
  }
  return w;
}

void append_double(std::string& out, double number) {
  char buffer[kNumberTextMax];
  out.append(buffer, static_cast<size_t>(put_double(buffer, number) - buffer));
}

std::string format_double(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  std::string text;
  append_double(text, number);
  return text;
}

}  // namespace zub::json
