// Fuzz target of the JSON reader: arbitrary bytes either fail with a ParseError or give a value
// whose written text parses back to the same value (both key policies, both layouts), and which
// the streaming writer writes exactly as the value writer does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/stream_writer.hpp"
#include "json/writer.hpp"

namespace {

// Writes the value compactly, parses that text back with `reparse` and requires both the same
// value and, when written again, the very same text, so compact output is a fixed point. The
// indented text must then parse back to the same value. Any mismatch calls std::abort, which the
// fuzzer reports as a crash.
template <typename Json>
void check_round_trip(const Json& value, Json (*reparse)(std::string_view)) {
  const std::string compact = zub::json::write(value);
  const Json again = reparse(compact);
  if (again != value || zub::json::write(again) != compact) std::abort();
  if (reparse(zub::json::write(value, zub::json::Layout::Indented)) != value) std::abort();
}

// Walks the parsed value depth first and makes the same sequence of StreamWriter calls the value
// writer's output implies; object members are visited in the order the object stores them. Each
// number kind has its own case, so unsigned, signed and floating values reach different writer
// overloads. Any type not listed, null included, is written as null.
void stream(zub::json::StreamWriter& writer, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      writer.begin_object();
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        writer.key(key);
        stream(writer, member);
      }
      writer.end_object();
      return;
    case nlohmann::json::value_t::array:
      writer.begin_array();
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) stream(writer, element);
      writer.end_array();
      return;
    case nlohmann::json::value_t::string:
      writer.value(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      writer.value(value.get_ref<const bool&>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      writer.value(value.get_ref<const uint64_t&>());
      return;
    case nlohmann::json::value_t::number_integer:
      writer.value(value.get_ref<const int64_t&>());
      return;
    case nlohmann::json::value_t::number_float:
      writer.value(value.get_ref<const double&>());
      return;
    default:
      writer.null();
  }
}

// Plain functions rather than lambdas, to fit the function-pointer parameter of check_round_trip.
// The ordered reparse keeps the same Reject policy as the input parse, so each round trip tests
// one key policy.
nlohmann::json reparse_sorted(std::string_view text) { return zub::json::parse(text); }
nlohmann::ordered_json reparse_ordered(std::string_view text) {
  return zub::json::parse_ordered(text, zub::json::DuplicateKeys::Reject);
}

}  // namespace

// The input bytes are viewed as text without copying. Only ParseError is treated as an expected
// outcome; any other exception leaves this function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Set only after the default parse and all its checks have passed.
  bool sorted_ok = false;
  try {
    const nlohmann::json value = zub::json::parse(text);
    check_round_trip(value, reparse_sorted);
    // The writer lives in its own scope, so it has been destroyed before `streamed` is compared.
    std::string streamed;
    {
      zub::json::StreamWriter writer(streamed);
      stream(writer, value);
    }
    if (streamed != zub::json::write(value)) std::abort();
    sorted_ok = true;
  } catch (const zub::json::ParseError&) {
  }
  try {
    // Ordered parsing keeps members in input order and refuses a repeated key, so this round trip
    // covers the second key policy.
    check_round_trip(zub::json::parse_ordered(text, zub::json::DuplicateKeys::Reject), reparse_ordered);
    // Refusing repeated keys refuses more texts, never fewer.
    if (!sorted_ok) std::abort();
  } catch (const zub::json::ParseError&) {
  }
  return 0;
}
