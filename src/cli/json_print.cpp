// Printing whole replies: indented JSON without the envelope's "ok", and key and value trees.
#include "cli/json_print.hpp"

#include <string>

#include "cli/output.hpp"
#include "json/writer.hpp"

namespace zub::cli {

// The output is built in a string and written to `out` once. An object that holds "ok" is copied
// so the member can be erased without touching the caller's value; any other value is written with
// no copy.
void print_json(std::ostream& out, const nlohmann::json& value) {
  std::string text;
  if (value.is_object() && value.contains("ok")) {
    nlohmann::json shown = value;
    shown.erase("ok");
    json::write_to(text, shown, json::Layout::Indented);
  } else {
    json::write_to(text, value, json::Layout::Indented);
  }
  text.push_back('\n');
  out << text;
}

// Recurses only through object members. For example, {"a":1,"b":{"c":2}} with an empty prefix
// prints "a: 1", then "b:", then "  c: 2".
void print_tree(std::ostream& out, const nlohmann::json& value, std::string_view prefix) {
  if (value.is_array()) {
    size_t index = 0;
    for (const auto& element : value) {
      out << prefix << '[' << index++ << "] " << value_text(element) << '\n';
    }
    return;
  }
  if (value.is_object()) {
    const std::string inner = std::string(prefix) + "  ";
    for (const auto& [key, member] : value.items()) {
      if (member.is_array() || member.is_object()) {
        out << prefix << key << ":\n";
        print_tree(out, member, inner);
      } else {
        out << prefix << key << ": " << value_text(member) << '\n';
      }
    }
    return;
  }
  out << prefix << value_text(value) << '\n';
}

}  // namespace zub::cli
