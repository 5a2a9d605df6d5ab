// Fuzz target of the JSON reader: arbitrary bytes either fail with a ParseError or give a value
// whose written text parses back to the same value (both key policies, both layouts).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

template <typename Json>
void check_round_trip(const Json& value, Json (*reparse)(std::string_view)) {
  const std::string compact = zub::json::write(value);
  const Json again = reparse(compact);
  if (again != value || zub::json::write(again) != compact) std::abort();
  if (reparse(zub::json::write(value, zub::json::Layout::Indented)) != value) std::abort();
}

nlohmann::json reparse_sorted(std::string_view text) { return zub::json::parse(text); }
nlohmann::ordered_json reparse_ordered(std::string_view text) {
  return zub::json::parse_ordered(text, zub::json::DuplicateKeys::Reject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool sorted_ok = false;
  try {
    check_round_trip(zub::json::parse(text), reparse_sorted);
    sorted_ok = true;
  } catch (const zub::json::ParseError&) {
  }
  try {
    check_round_trip(zub::json::parse_ordered(text, zub::json::DuplicateKeys::Reject), reparse_ordered);
    // Refusing repeated keys refuses more texts, never fewer.
    if (!sorted_ok) std::abort();
  } catch (const zub::json::ParseError&) {
  }
  return 0;
}
