// Colour and width decisions from the environment, and how they shape help and errors.
#include "cli/terminal_style.hpp"

#include <map>

#include <gtest/gtest.h>

#include "cli/arg_help.hpp"
#include "cli_parse_support.hpp"

namespace zub::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda captures the map by value, because callers pass temporaries such as lookup({}) that
// are gone before the lookup runs. A name absent from the map gives nullopt, which the cases need
// in order to tell an unset name from one set to the empty string.
platform::EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Each row gives an environment, whether the output is a terminal, and the expected decision. Read
// together, the rows show that a non-zero CLICOLOR_FORCE turns colour on without a terminal and
// over NO_COLOR. They also show that an empty NO_COLOR acts as unset, and that CI stands in for a
// missing TERM.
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

// The width comes from COLUMNS when it is a decimal number, otherwise from the terminal width
// passed in, and otherwise kFallbackWidth. COLUMNS=0x50 is not read as hex, so the terminal's 132
// stands. COLUMNS=3 is raised to kMinWidth.
TEST(TerminalStyle, WidthFromColumnsThenTheTerminal) {
  EXPECT_EQ(text_width(std::nullopt, lookup({})), kFallbackWidth);
  EXPECT_EQ(text_width(132, lookup({})), 132u);
  EXPECT_EQ(text_width(132, lookup({{"COLUMNS", "60"}})), 60u);
  EXPECT_EQ(text_width(132, lookup({{"COLUMNS", "0x50"}})), 132u);
  EXPECT_EQ(text_width(std::nullopt, lookup({{"COLUMNS", "wide"}})), kFallbackWidth);
  EXPECT_EQ(text_width(std::nullopt, lookup({{"COLUMNS", "3"}})), kMinWidth);
}

// Each argument list must print with no escape byte in the plain style and with at least one CSI
// sequence in the coloured style. The colour choice must not change the exit code.
TEST(TerminalStyle, HelpAndErrorsCarryEscapesOnlyWhenColourIsOn) {
  const TextStyle plain{false, 100};
  const TextStyle coloured{true, 100};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"recrods"}, std::vector<std::string>{"cache"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ParseExit without = std::get<ParseExit>(test::parse_cli(args, plain));
    const ParseExit with = std::get<ParseExit>(test::parse_cli(args, coloured));
    EXPECT_EQ(without.text.find('\x1b'), std::string::npos);
    EXPECT_NE(with.text.find("\x1b["), std::string::npos);
    EXPECT_EQ(with.code, without.code);
  }
  const ParseExit error = std::get<ParseExit>(test::parse_cli({"recrods"}, coloured));
  // An rfind from position 0 checks a prefix: the error text starts with bold, red, "error:", a
  // reset and a space.
  EXPECT_EQ(error.text.rfind("\x1b[1m\x1b[31merror:\x1b[0m ", 0), 0u) << error.text;
}

TEST(TerminalStyle, HelpWrapsToTheWidthInCharacters) {
  const CommandDecl root = build_cli();
  for (size_t width : {40u, 60u, 100u}) {
    SCOPED_TRACE(width);
    const std::string help = render_help({&root, root.find_subcommand("records")}, HelpLength::Short, TextStyle{false, width});
    size_t start = 0;
    // Each pass measures the text up to the next newline in display characters, not bytes.
    while (start < help.size()) {
      const size_t end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      EXPECT_LE(display_width(line), width) << line;
      start = end + 1;
    }
    // Narrow widths must wrap the records description, not drop it.
    EXPECT_NE(help.find("Return records"), std::string::npos);
  }
  // The em dash of the about text counts as one character.
  EXPECT_EQ(display_width("Zubra \xE2\x80\x94 capture"), 15u);
  // The double space collapses: "one two" is 7 characters and fits in 8, while adding "three"
  // would not. A word longer than the width is kept whole on its own line rather than split.
  EXPECT_EQ(wrap_words("one two  three", 8), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(wrap_words("averyveryverylongword x", 5), (std::vector<std::string>{"averyveryverylongword", "x"}));
}

}  // namespace
}  // namespace zub::cli
