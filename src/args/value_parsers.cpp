// Size and duration texts: one number reader, two suffix tables, truncation versus ceiling.
#include "args/value_parsers.hpp"

#include <cmath>
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"

namespace zub::args {

namespace {

// 2^64 as a double: products up to it are accepted, exactly 2^64 saturating to the largest value.
constexpr double kTwoTo64 = 18446744073709551616.0;

struct NumberAndSuffix {
  std::optional<double> number;  // absent when the leading run is empty or malformed
  std::string suffix;            // trimmed and lower-cased
};

// Splits lower-cased, trimmed text into its leading run of digits and points and the rest.
NumberAndSuffix split_number(std::string_view trimmed) {
  const std::string lower = base::ascii_lower(trimmed);
  size_t end = 0;
  size_t digits = 0;
  size_t points = 0;
  while (end < lower.size() && ((lower[end] >= '0' && lower[end] <= '9') || lower[end] == '.')) {
    if (lower[end] == '.') {
      ++points;
    } else {
      ++digits;
    }
    ++end;
  }
  NumberAndSuffix out;
  out.suffix = std::string(base::trim_unicode_space(std::string_view(lower).substr(end)));
  if (digits == 0 || points > 1) return out;
  // from_chars gives the nearest double and ignores the locale; the run holds only digits
  // and one point, so no sign, exponent or hex form can slip in.
  double value = 0;
  const auto [ptr, ec] = std::from_chars(lower.data(), lower.data() + end, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double either way: huge when the whole part is not zero, else vanishingly small.
    const std::string_view whole = std::string_view(lower).substr(0, std::min(lower.find('.'), end));
    value = whole.find_first_not_of('0') != std::string_view::npos ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || ptr != lower.data() + end) {
    return out;
  }
  out.number = value;
  return out;
}

std::optional<double> size_factor(std::string_view suffix) {
  if (suffix.empty() || suffix == "b") return 1.0;
  if (suffix == "k" || suffix == "kb" || suffix == "kib") return 1024.0;
  if (suffix == "m" || suffix == "mb" || suffix == "mib") return 1024.0 * 1024.0;
  if (suffix == "g" || suffix == "gb" || suffix == "gib") return 1024.0 * 1024.0 * 1024.0;
  if (suffix == "t" || suffix == "tb" || suffix == "tib") return 1024.0 * 1024.0 * 1024.0 * 1024.0;
  return std::nullopt;
}

std::optional<double> duration_factor(std::string_view suffix) {
  if (suffix.empty() || suffix == "us") return 1.0;
  if (suffix == "\xC2\xB5s" || suffix == "\xCE\xBCs") return 1.0;  // micro sign, Greek small mu
  if (suffix == "ns") return 0.001;
  if (suffix == "ms") return 1000.0;
  if (suffix == "s") return 1000000.0;
  return std::nullopt;
}

uint64_t to_u64_saturating(double whole) {
  if (whole >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(whole);
}

}  // namespace

uint64_t parse_size(std::string_view text) {
  auto fail = [](std::string message) { return base::CoreError(base::ErrorKind::Config, std::move(message)); };
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) throw fail("empty size");
  const NumberAndSuffix parts = split_number(trimmed);
  if (!parts.number) throw fail(fmt::format("invalid size `{}`", text));
  const std::optional<double> factor = size_factor(parts.suffix);
  if (!factor) throw fail(fmt::format("unknown size suffix `{}` (use K, M, G or T)", parts.suffix));
  const double product = *parts.number * *factor;
  if (!std::isfinite(product) || product < 1.0 || product > kTwoTo64) {
    throw fail(fmt::format("size `{}` is out of range", text));
  }
  return to_u64_saturating(std::trunc(product));
}

std::variant<uint64_t, std::string> parse_duration(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (trimmed.empty()) return std::string("empty duration");
  const NumberAndSuffix parts = split_number(trimmed);
  if (!parts.number) return fmt::format("invalid duration `{}`", text);
  const std::optional<double> factor = duration_factor(parts.suffix);
  if (!factor) return fmt::format("unknown duration suffix `{}` (use ns, us, ms or s)", parts.suffix);
  const double whole = std::ceil(*parts.number * *factor);
  if (!std::isfinite(whole) || whole < 0.0 || whole > kTwoTo64) {
    return fmt::format("duration `{}` is out of range", text);
  }
  return to_u64_saturating(whole);
}

}  // namespace zub::args
