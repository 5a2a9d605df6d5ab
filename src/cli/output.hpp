// Text forms shared by every renderer: lenient member reading, value and byte-count texts,
// percentages, number texts and columns counted in characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::cli {

// Stands for a text that is absent or not a string (U+2014).
inline constexpr std::string_view kMissingText = "\xE2\x80\x94";
// Joins the parts of one summary line (U+00B7 between spaces).
inline constexpr std::string_view kSeparator = " \xC2\xB7 ";

// The member `key` of `object`, or nullptr when `object` is not an object or has no such key.
// A null member is returned as a value (present), not as nullptr.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view key);

// True when the member exists and is not null.
bool has_value(const nlohmann::json& object, std::string_view key);

// The member when it is a string, otherwise "—". Borrowed from `object`.
std::string_view text_field(const nlohmann::json& object, std::string_view key);

// The value when it is a number held as an unsigned integer, otherwise nothing (nullptr too).
std::optional<uint64_t> as_count(const nlohmann::json* value);

// The member when it is a number held as an unsigned integer, otherwise 0.
uint64_t count_field(const nlohmann::json& object, std::string_view key);
uint64_t count_value(const nlohmann::json* value);

// A number of any form as a double, otherwise 0.0.
double real_field(const nlohmann::json& object, std::string_view key);

// The member when it is a boolean, otherwise `fallback`.
bool flag_field(const nlohmann::json& object, std::string_view key, bool fallback);

// One-line text: null "—", a string as it is, anything else compact JSON.
std::string value_text(const nlohmann::json& value);

// "1023 B", then one decimal with KiB, MiB, GiB or TiB.
std::string format_bytes(uint64_t bytes);

// A number as whole percent: floats to the nearest integer (halves away from zero), then
// saturated into 0..2^64-1; anything that is not a number (nullptr included) gives 0.
uint64_t whole_percent(const nlohmann::json* value);

// Shortest text that reads back as the same double, plain (no exponent), no ".0" on whole
// values: 1000, 1000.5, 0.016666666666666666.
std::string format_real(double value);

// Exactly one digit after the point: 12.0, 0.3.
std::string format_real1(double value);

// Characters (Unicode scalar values) in `text`; each ill-formed byte sequence counts as one.
size_t char_count(std::string_view text);

// `text` filled up with spaces to `width` characters, spaces after ("<") or before (">").
// A longer text is returned whole.
std::string align_left(std::string_view text, size_t width);
std::string align_right(std::string_view text, size_t width);

// A string the board reports (serial, manufacturer, product), made safe for a terminal:
// ill-formed UTF-8 repaired and control characters (U+0000..U+001F, U+007F..U+009F) removed,
// so a device cannot send escape sequences through what we print.
std::string device_text(std::string_view text);

// device_text of text_field.
std::string device_field(const nlohmann::json& object, std::string_view key);

// The warning of a reply whose setting holds but could not be saved (its "not_saved" text),
// as one line on `err`; nothing for any other reply.
void print_save_warning(const nlohmann::json& reply, std::ostream& err);

}  // namespace zub::cli
