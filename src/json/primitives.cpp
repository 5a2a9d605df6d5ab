// JSON text primitives: string escaping with UTF-8 repair, integers and shortest round-trip doubles.
#include "json/primitives.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace zub::json {

namespace {

// Decimal exponents written in plain notation; beyond them the exponent form is shorter to read.
constexpr int kPlainExponentMin = -5;
// Examples: 1e15 stays plain as "1000000000000000.0" while 1e16 becomes "1e16". Likewise 1e-5
// gives "0.00001" while 1e-6 gives "1e-6".
constexpr int kPlainExponentMax = 15;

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
      char text[6] = {'\\', 'u', '0', '0'};
      base::put_hex_lower(text + 4, c);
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
    // memcpy reads eight unaligned bytes as one word. The loop stops at the first word plain_chunk
    // rejects, and the byte loop below finishes that run.
    for (uint64_t chunk; end - p >= 8; p += 8) {
      std::memcpy(&chunk, p, sizeof chunk);
      if (!plain_chunk(chunk)) break;
    }
    while (p != end && kPlainByte[*p]) ++p;
    // A whole plain run is copied with a single append instead of byte by byte.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    // An ASCII byte that is not plain gets an escape. Only bytes from 0x80 upward are checked as
    // UTF-8.
    if (*p < 0x80) {
      append_escape(out, *p);
      ++p;
      continue;
    }
    const base::Utf8Sequence sequence = base::scan_utf8(p, end);
    if (sequence.valid) {
      out.append(reinterpret_cast<const char*>(p), sequence.length);
    } else {
      out.append(kReplacement, 3);
    }
    p += sequence.length;
  }
  out.push_back('"');
}

// Digit pairs written from the end: the record views write many timestamps.
char* put_unsigned_wide(char* at, uint64_t number) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  static constexpr uint64_t kPowers[] = {1,
                                         10,
                                         100,
                                         1000,
                                         10000,
                                         100000,
                                         1000000,
                                         10000000,
                                         100000000,
                                         1000000000,
                                         10000000000,
                                         100000000000,
                                         1000000000000,
                                         10000000000000,
                                         100000000000000,
                                         1000000000000000,
                                         10000000000000000,
                                         100000000000000000,
                                         1000000000000000000,
                                         10000000000000000000u};
  // log10 estimated from the bit width (1233 / 4096 ~ log10(2)), then corrected by one table look-up.
  const unsigned estimate = (static_cast<unsigned>(std::bit_width(number | 1)) * 1233) >> 12;
  // Worked values: 1000 has bit width 10, and (10 * 1233) >> 12 = 3, with kPowers[3] = 1000 <=
  // 1000, so 4 digits. 999 gives 3. The largest width 64 gives estimate 19, so the index stays in
  // the table.
  const unsigned digits = estimate + (number >= kPowers[estimate] ? 1 : 0);
  // Zero estimates 0 digits (number | 1 has width 1) but is still written as a single '0'.
  char* end = at + (digits == 0 ? 1 : digits);
  char* p = end;
  // Two digits are written per division, filling from the end. For example, 12345 writes "45",
  // then "23", then the lone "1".
  while (number >= 100) {
    const auto pair = static_cast<size_t>(number % 100) * 2;
    number /= 100;
    p -= 2;
    std::memcpy(p, kPairs + pair, 2);
  }
  if (number >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + static_cast<size_t>(number) * 2, 2);
  } else {
    *--p = static_cast<char>('0' + number);
  }
  return end;
}

char* put_signed(char* at, int64_t number) {
  if (number >= 0) return put_unsigned(at, static_cast<uint64_t>(number));
  // Negative numbers are written by std::to_chars, bounded by kNumberTextMax.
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
    // Non-finite values become JSON null, since JSON has no literal for them. format_double
    // handles them before reaching this function.
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  // The scientific form gives the shortest digits and the exponent; the layout is ours.
  char buffer[40];
  // std::to_chars with a format and no precision yields the shortest digits that read back to the
  // same double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[24];
  digits[0] = '0';
  size_t count = 0;
  for (; p != end && *p != 'e'; ++p) {
    // The point is dropped, leaving only the mantissa digits. For example, "1.25e+02" gives digits
    // "125", count 3 and exponent 2.
    if (*p != '.') digits[count++] = *p;
  }
  // to_chars writes at least "e+00"; its buffer is not NUL-terminated.
  ++p;
  const bool negative_exponent = *p == '-';
  int exponent = 0;
  // p + 1 skips the exponent's sign, which from_chars would not take as '+', and the sign is
  // applied after parsing.
  std::from_chars(p + 1, end, exponent);
  if (negative_exponent) exponent = -exponent;

  char* w = at;
  if (negative) *w++ = '-';
  if (exponent >= kPlainExponentMin && exponent <= kPlainExponentMax) {
    if (exponent >= 0) {
      // Traced: "125" with exponent 2 gives whole 3, writing "125" then ".0". 12.5 gives whole 2,
      // so "12" then ".5". -0.0 gives "-0.0".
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
      // Each step writes one zero. For example, 0.0125 has exponent -2, giving one zero after "0."
      // and then "125", so "0.0125".
      for (int i = -1; i > exponent; --i) *w++ = '0';
      std::memcpy(w, digits, count);
      w += count;
    }
  } else {
    *w++ = digits[0];
    // Exponent form keeps no '+', so 1.5e20 is written "1.5e20" and 1e20 is written "1e20".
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
  // Message text names NaN and infinities instead of the null that put_double would write.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  std::string text;
  append_double(text, number);
  return text;
}

}  // namespace zub::json
