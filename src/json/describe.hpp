// How values and texts are shown inside the typed decoder's messages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub::json {

// "null", "boolean `true`", "integer `300`", "integer `-1`", "floating point `3.0`",
// "string \"x\"" (see quote_for_message), "sequence", "map".
std::string describe(const nlohmann::json& value);

// `text` in double quotes for a message: `"` and `\` get a backslash; NUL, tab, carriage return
// and line feed become \0 \t \r \n; other control characters (C0, DEL, C1) become \u{hex} in
// lower case; everything else stays as it is (invalid UTF-8 becomes U+FFFD).
std::string quote_for_message(std::string_view text);

}  // namespace zub::json
