// Text forms shared by every renderer: lenient member reading, value and byte-count texts,
// percentages, number texts and columns counted in characters.
#include "cli/output.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace zub::cli {

namespace {

// Room for the plain form of the largest double (309 digits) with sign and point.
constexpr size_t kPlainRealMax = 400;

// Index 0 is KiB, because format_bytes handles values below 1024 as plain bytes.
constexpr std::string_view kByteUnits[] = {"KiB", "MiB", "GiB", "TiB"};

// The C0 controls, DEL and the C1 controls U+0080..U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Pads by code point count, not bytes. For example, "é" (2 bytes, 1 character) padded to width 3
// gets 2 spaces. Text at or past the width comes back whole and is never cut.
std::string with_padding(std::string_view text, size_t width, bool left) {
  const size_t count = char_count(text);
  if (count >= width) return std::string(text);
  std::string out;
  out.reserve(text.size() + width - count);
  if (!left) out.append(width - count, ' ');
  out.append(text);
  if (left) out.append(width - count, ' ');
  return out;
}

}  // namespace

// Gives nullptr for a non-object or a missing key; the lookup uses the string_view key directly in
// the object's map.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = *object.get_ptr<const nlohmann::json::object_t*>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

// A member that is present but null counts as having no value.
bool has_value(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = find_member(object, key);
  return member != nullptr && !member->is_null();
}

// The view points into `object` and is valid only while that object lives; a missing or non-string
// member gives kMissingText.
std::string_view text_field(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return kMissingText;
  return *member->get_ptr<const nlohmann::json::string_t*>();
}

// Negative integers, floats (even 3.0) and non-numbers give nullopt.
std::optional<uint64_t> as_count(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // Values built in memory hold non-negative literals as signed; the reader never makes those.
  if (value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

uint64_t count_value(const nlohmann::json* value) { return as_count(value).value_or(0); }

uint64_t count_field(const nlohmann::json& object, std::string_view key) {
  return count_value(find_member(object, key));
}

// Integers are converted to double; a missing or non-number member gives 0.0.
double real_field(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = find_member(object, key);
  if (member == nullptr || !member->is_number()) return 0.0;
  return member->get<double>();
}

bool flag_field(const nlohmann::json& object, std::string_view key, bool fallback) {
  const nlohmann::json* member = find_member(object, key);
  if (member == nullptr || !member->is_boolean()) return fallback;
  return member->get<bool>();
}

// Strings print without quotes, so "a" gives a, while other values print as JSON text, such as
// true or [1,2].
std::string value_text(const nlohmann::json& value) {
  if (value.is_null()) return std::string(kMissingText);
  if (value.is_string()) return value.get<std::string>();
  return json::write(value);
}

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double scaled = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (scaled >= 1024.0 && unit + 1 < std::size(kByteUnits)) {
    scaled /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", scaled, kByteUnits[unit]);
}

// Integers go through count_value, so negatives give 0; floats are rounded half away from zero, so
// 99.5 gives 100 and 0.4 gives 0.
uint64_t whole_percent(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return 0;
  if (!value->is_number_float()) return count_value(value);  // a negative integer gives 0
  const double rounded = std::round(value->get<double>());
  if (!(rounded > 0.0)) return 0;  // negative, zero and NaN
  // 2^64 is exact as a double; everything from there up saturates.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

// Fixed notation with the shortest digits that read back the same, so 1e20 gives
// "100000000000000000000" and 0.1 gives "0.1"; if to_chars reports an error, fmt's default form is
// used.
std::string format_real(double value) {
  char buffer[kPlainRealMax];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, result.ptr);
}

// One decimal place, so 12.345 gives "12.3".
std::string format_real1(double value) { return fmt::format("{:.1f}", value); }

// Counts code points, not terminal columns: an ASCII byte counts as one, and any other lead byte
// advances by the length that scan_utf8 reports.
size_t char_count(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  size_t count = 0;
  while (p != end) {
    p += *p < 0x80 ? 1 : base::scan_utf8(p, end).length;
    ++count;
  }
  return count;
}

std::string align_left(std::string_view text, size_t width) { return with_padding(text, width, true); }

std::string align_right(std::string_view text, size_t width) { return with_padding(text, width, false); }

// Bad UTF-8 is repaired first, then every control code point is dropped, tab and line feed
// included, and the rest is copied byte for byte. For example, "Key\tboard" gives "Keyboard".
std::string device_text(std::string_view text) {
  const std::string repaired = base::repair_utf8(text);
  std::string out;
  out.reserve(repaired.size());
  size_t pos = 0;
  while (pos < repaired.size()) {
    const size_t start = pos;
    const char32_t c = base::next_code_point(repaired, pos);
    if (!is_control(c)) out.append(repaired, start, pos - start);
  }
  return out;
}

std::string device_field(const nlohmann::json& object, std::string_view key) {
  return device_text(text_field(object, key));
}

// Prints nothing unless the reply's "not_saved" member is a string, which is given as the reason.
void print_save_warning(const nlohmann::json& reply, std::ostream& err) {
  const nlohmann::json* failure = find_member(reply, "not_saved");
  if (failure == nullptr || !failure->is_string()) return;
  err << "warning: not saved: " << failure->get_ref<const std::string&>()
      << "; the setting holds until the service stops\n";
}

}  // namespace zub::cli
