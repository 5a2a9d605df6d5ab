// JSON writer for values: compact or two-space indented, keys in the value's own order
// (ascending byte order for nlohmann::json, declaration order for ordered_json).
// Infallible: invalid UTF-8 in a string is replaced, non-finite numbers become null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zub::json {

enum class Layout { Compact, Indented };

std::string write(const nlohmann::json& value, Layout layout = Layout::Compact);
std::string write(const nlohmann::ordered_json& value, Layout layout = Layout::Compact);

}  // namespace zub::json
