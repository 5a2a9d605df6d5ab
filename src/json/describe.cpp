// Descriptions of values and quoted texts for decoding messages.
#include "json/describe.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/primitives.hpp"

namespace zub::json {

namespace {

void append_code_escape(std::string& out, uint32_t code) { fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code); }

}  // namespace

std::string quote_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    const unsigned char c = *p;
    // Bytes below 0x80 are handled one at a time. Anything higher is a UTF-8 lead or a stray byte
    // and goes to scan_utf8 below.
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\0': out.append("\\0"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_code_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    // Both branches advance p by sequence.length, so the scanner decides how many bytes one
    // replacement character stands for.
    const base::Utf8Sequence sequence = base::scan_utf8(p, end);
    if (!sequence.valid) {
      out.append("\xEF\xBF\xBD");
    } else if (c == 0xC2 && p[1] < 0xA0) {
      append_code_escape(out, p[1]);  // U+0080..U+009F, the C1 controls
    } else {
      out.append(reinterpret_cast<const char*>(p), sequence.length);
    }
    p += sequence.length;
  }
  out.push_back('"');
  return out;
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    // A discarded value, left by a failed parse callback, is shown like null.
    case Type::discarded:
      return "null";
    case Type::boolean:
      return *value.get_ptr<const nlohmann::json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
    case Type::number_unsigned:
      return fmt::format("integer `{}`", *value.get_ptr<const nlohmann::json::number_unsigned_t*>());
    case Type::number_integer:
      return fmt::format("integer `{}`", *value.get_ptr<const nlohmann::json::number_integer_t*>());
    case Type::number_float:
      return fmt::format("floating point `{}`", format_double(*value.get_ptr<const nlohmann::json::number_float_t*>()));
    case Type::string:
      return "string " + quote_for_message(*value.get_ptr<const nlohmann::json::string_t*>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    case Type::binary:
      return "byte array";
  }
  // Every value_t is a case above, so this line is reached only for a value outside the
  // enumeration.
  return "null";
}

}  // namespace zub::json
