// Colour and width decisions from the environment.
#include "args/terminal_style.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zub::args {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures the map by copy, so the returned lookup stays usable after the temporary
// `Env` in each call is gone. Unknown names give `std::nullopt`, never an empty string.
platform::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A `CLICOLOR_FORCE` other than "0" turns colour on even without a terminal and over `NO_COLOR`.
// Otherwise colour needs a terminal, and a non-empty `NO_COLOR` or `CLICOLOR=0` turns it off. A
// "dumb" or missing `TERM` also turns it off, unless `CI` is set.
TEST(TerminalStyle, ColourFollowsTheConventionalVariables) {
  struct Case {
    const char* name;
    Env env;
    bool terminal;
    bool color;
  };
  const Case cases[] = {
      {"terminal with a colour TERM", {{"TERM", "xterm-256color"}}, true, true},
      {"not a terminal", {{"TERM", "xterm-256color"}}, false, false},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, true, false},
      {"empty NO_COLOR counts as unset", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true, true},
      {"CLICOLOR=0", {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, true, false},
      {"dumb terminal", {{"TERM", "dumb"}}, true, false},
      {"no TERM", {}, true, false},
      {"no TERM but CI", {{"CI", "true"}}, true, true},
      {"CLICOLOR_FORCE without a terminal", {{"CLICOLOR_FORCE", "1"}}, false, true},
      {"CLICOLOR_FORCE over NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {"CLICOLOR_FORCE=0 forces nothing", {{"CLICOLOR_FORCE", "0"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(color_allowed(c.terminal, lookup(c.env)), c.color);
  }
}

// A decimal `COLUMNS` overrides the measured width: 60 beats 132. Text that is not decimal, such
// as "0x50" or "wide", is ignored, leaving the measured width or `kFallbackWidth`. A too-small
// value such as 3 is raised to `kMinWidth`.
TEST(TerminalStyle, WidthFromColumnsThenTheTerminal) {
  EXPECT_EQ(text_width(std::nullopt, lookup({})), kFallbackWidth);
  EXPECT_EQ(text_width(132, lookup({})), 132u);
  EXPECT_EQ(text_width(132, lookup({{"COLUMNS", "60"}})), 60u);
  EXPECT_EQ(text_width(132, lookup({{"COLUMNS", "0x50"}})), 132u);
  EXPECT_EQ(text_width(std::nullopt, lookup({{"COLUMNS", "wide"}})), kFallbackWidth);
  EXPECT_EQ(text_width(std::nullopt, lookup({{"COLUMNS", "3"}})), kMinWidth);
}

}  // namespace
}  // namespace zub::args
