// Typed decoding: the scalar readers, enumerations by name and the message texts.
#include "json/decode.hpp"

#include <fmt/format.h>

#include "json/describe.hpp"

namespace zub::json {

// The message shows the value through describe(): a string "x" expected as u8 reads "invalid type:
// string \"x\", expected u8".
void fail_invalid_type(const nlohmann::json& value, std::string_view expected) {
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

void fail_invalid_value(const nlohmann::json& value, std::string_view expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

void fail_invalid_length(size_t length, std::string_view expected) {
  throw DecodeError(fmt::format("invalid length {}, expected {}", length, expected));
}

void fail_missing_field(std::string_view name) { throw DecodeError(fmt::format("missing field `{}`", name)); }

void fail_unknown_variant(std::string_view name, std::string_view expected) {
  throw DecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// A non-array given to a SequenceReader reads, for example, "invalid type: map, expected a
// sequence".
void fail_not_sequence(const nlohmann::json& value) { fail_invalid_type(value, "a sequence"); }

std::string struct_length_text(std::string_view name, size_t count) {
  // The plural follows count. ("IoBody", 1) gives "struct IoBody with 1 element", and counts 0 or
  // 2 give "... 0 elements" or "... 2 elements".
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

uint64_t read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view word) {
  if (const auto* number = value.get_ptr<const nlohmann::json::number_unsigned_t*>()) {
    // The range check is against the caller's max. kU8 passes 255, so 300 fails with "invalid
    // value: integer `300`, expected u8" rather than an invalid type.
    if (*number > max) fail_invalid_value(value, word);
    return *number;
  }
  // The reader makes signed integers only of negative literals; values built in code may be
  // signed and non-negative.
  if (const auto* number = value.get_ptr<const nlohmann::json::number_integer_t*>()) {
    // The sign is tested before the cast, so -1 never wraps to a huge unsigned. It fails as
    // "invalid value: integer `-1`".
    if (*number < 0 || static_cast<uint64_t>(*number) > max) fail_invalid_value(value, word);
    return static_cast<uint64_t>(*number);
  }
  // Floats, strings, booleans, null and containers end here, even a whole-valued float such as
  // 3.0, which reads "invalid type: floating point `3.0`, expected u8".
  fail_invalid_type(value, word);
}

double F64Reader::operator()(const nlohmann::json& value) const {
  if (const auto* number = value.get_ptr<const nlohmann::json::number_float_t*>()) return *number;
  // Integers are accepted and converted, so magnitudes beyond 2^53 may round to the nearest
  // double.
  if (const auto* number = value.get_ptr<const nlohmann::json::number_unsigned_t*>()) {
    return static_cast<double>(*number);
  }
  if (const auto* number = value.get_ptr<const nlohmann::json::number_integer_t*>()) {
    return static_cast<double>(*number);
  }
  fail_invalid_type(value, "f64");
}

bool BoolReader::operator()(const nlohmann::json& value) const {
  if (const auto* flag = value.get_ptr<const nlohmann::json::boolean_t*>()) return *flag;
  fail_invalid_type(value, "a boolean");
}

std::string TextReader::operator()(const nlohmann::json& value) const {
  if (const auto* text = value.get_ptr<const nlohmann::json::string_t*>()) return *text;
  fail_invalid_type(value, "a string");
}

namespace {

std::string variants_text(const std::vector<std::string>& names) {
  // Examples: one name gives "`a`", two give "`a` or `b`", and three give "one of `a`, `b`, `c`".
  // An empty list leaves the text "one of " with nothing after it.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    fmt::format_to(std::back_inserter(text), "`{}`", names[i]);
  }
  return text;
}

size_t find_variant(const std::string& name, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    // Names are compared exactly and the first match wins, so a repeated name always resolves to
    // its earliest index.
    if (names[i] == name) return i;
  }
  fail_unknown_variant(name, variants_text(names));
}

}  // namespace

size_t read_variant(const nlohmann::json& value, const std::vector<std::string>& names) {
  if (const auto* text = value.get_ptr<const nlohmann::json::string_t*>()) return find_variant(*text, names);
  if (const auto* object = value.get_ptr<const nlohmann::json::object_t*>()) {
    // The size check comes before *object->begin(), so an empty map never dereferences begin().
    if (object->size() != 1) fail_invalid_value(value, "map with a single key");
    const auto& [name, content] = *object->begin();
    // The key is looked up before its content is checked, so {"bogus": 1} reports the unknown
    // variant, not the non-null value.
    const size_t index = find_variant(name, names);
    if (!content.is_null()) fail_invalid_type(content, "unit");
    return index;
  }
  fail_invalid_type(value, "string or map");
}

}  // namespace zub::json
