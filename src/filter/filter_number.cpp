// Decimal text to number conversions of the software filter.
#include "filter/filter_number.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/ascii.hpp"

namespace zub::filter {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether a decimal text that the converter found out of range is too large (rather than
// too small): its decimal exponent, counted from the first significant digit, is positive.
bool overflows(std::string_view text) noexcept {
  size_t i = 0;
  int64_t exponent = 0;
  bool significant = false;
  // Integer digits after the leading zeros each raise the exponent.
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant && exponent < (int64_t{1} << 40)) ++exponent;
  }
  if (!significant && i < text.size() && text[i] == '.') {
    // 0.00ddd: each zero after the point lowers it.
    for (++i; i < text.size() && text[i] == '0'; ++i) {
      if (exponent > -(int64_t{1} << 40)) --exponent;
    }
  }
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
  }
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t written = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (written < (int64_t{1} << 40)) written = written * 10 + (text[i] - '0');
    }
    exponent += negative ? -written : written;
  }
  return exponent > 0;
}

}  // namespace

double decimal_to_double(std::string_view digits) noexcept {
  double value = 0;
  const auto result =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    return overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

std::optional<double> text_as_number(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value;
  if (base::iequals_ascii(text, "inf") || base::iequals_ascii(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (base::iequals_ascii(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // digits [. digits] [e [sign] digits], with a digit somewhere before the exponent.
    size_t i = 0;
    size_t mantissa_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) ++mantissa_digits;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && is_digit(text[i]); ++i) ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      size_t exponent_digits = 0;
      for (; i < text.size() && is_digit(text[i]); ++i) ++exponent_digits;
      if (exponent_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    value = decimal_to_double(text);
  }
  return negative ? -value : value;
}

}  // namespace zub::filter
