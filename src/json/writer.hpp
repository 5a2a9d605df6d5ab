// JSON writer for values: compact or two-space indented, keys in the value's own order
// (ascending byte order for nlohmann::json, declaration order for ordered_json).
// Infallible on purpose: invalid UTF-8 in a string is replaced by U+FFFD and non-finite numbers
// become null, so no caller ever sees a write failure ("cannot encode JSON" cannot happen).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zub::json {

// Compact: no white space between tokens ({"a":1,"b":[2,3]}).
// Indented: one member or element per line, two spaces per level, "key": value, the closing
// bracket on a line of its own at its opener's level; empty containers stay "{}" and "[]";
// no line break after the last bracket.
enum class Layout { Compact, Indented };

std::string write(const nlohmann::json& value, Layout layout = Layout::Compact);
std::string write(const nlohmann::ordered_json& value, Layout layout = Layout::Compact);

// The same, appended to `out`.
void write_to(std::string& out, const nlohmann::json& value, Layout layout = Layout::Compact);
void write_to(std::string& out, const nlohmann::ordered_json& value, Layout layout = Layout::Compact);

}  // namespace zub::json
