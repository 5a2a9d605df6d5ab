// Printing whole replies: indented JSON without the envelope's "ok", and key and value trees.
#pragma once

#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::cli {

// The value as JSON indented by two spaces, keys in ascending byte order, and a line feed.
// The top-level member "ok" of an object is left out; deeper ones stay. The JSON writer
// cannot fail (it repairs bad UTF-8 and writes non-finite numbers as null), so neither can this.
void print_json(std::ostream& out, const nlohmann::json& value);

// The value as a tree, `prefix` before every top-level line: "key: value" per member, a
// member array or object as "key:" with its own tree two spaces further in, array elements
// as "[i] value" (never expanded). Values are value_text; an empty array or object prints nothing.
void print_tree(std::ostream& out, const nlohmann::json& value, std::string_view prefix);

}  // namespace zub::cli
