// Helpers of the renderer tests: replies written as JSON text, output captured as text.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace zub::test {

// A reply as the service client hands it over: read by the system's own JSON reader, so
// numbers take the same forms (unsigned, signed only when negative, floating point).
inline nlohmann::json reply(std::string_view text) { return json::parse(text); }

// What `render` printed.
template <typename Render>
std::string rendered(Render&& render) {
  std::ostringstream out;
  render(out);
  return out.str();
}

// The expected output: each line followed by a line feed.
inline std::string lines(const std::vector<std::string>& expected) {
  std::string text;
  for (const auto& line : expected) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace zub::test
