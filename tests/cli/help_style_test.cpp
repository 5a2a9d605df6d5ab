// Help and errors of the real command tree as the terminal style shapes them: escapes only
// with colour, lines within the width in characters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args/arg_help.hpp"
#include "args/terminal_style.hpp"
#include "cli_parse_support.hpp"

namespace zub::cli {
namespace {

TEST(TerminalStyle, HelpAndErrorsCarryEscapesOnlyWhenColourIsOn) {
  const args::TextStyle plain{false, 100};
  const args::TextStyle coloured{true, 100};
  // "--help", the misspelled "recrods" and a bare "cache" each end in a ParseExit. std::get throws
  // if parse_cli returns anything else.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"recrods"}, std::vector<std::string>{"cache"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const args::ParseExit without = std::get<args::ParseExit>(test::parse_cli(args, plain));
    const args::ParseExit with = std::get<args::ParseExit>(test::parse_cli(args, coloured));
    EXPECT_EQ(without.text.find('\x1b'), std::string::npos);
    EXPECT_NE(with.text.find("\x1b["), std::string::npos);
    // Colour changes only the escapes, never the exit code.
    EXPECT_EQ(with.code, without.code);
  }
  const args::ParseExit error = std::get<args::ParseExit>(test::parse_cli({"recrods"}, coloured));
  // An error begins with a bold red "error:", then a reset and a space.
  EXPECT_EQ(error.text.rfind("\x1b[1m\x1b[31merror:\x1b[0m ", 0), 0u) << error.text;
}

TEST(TerminalStyle, HelpWrapsToTheWidthInCharacters) {
  const args::CommandDecl root = build_cli();
  for (size_t width : {40u, 60u, 100u}) {
    SCOPED_TRACE(width);
    const std::string help =
        render_help({&root, root.find_subcommand("records")}, args::HelpLength::Short, args::TextStyle{false, width});
    size_t start = 0;
    while (start < help.size()) {
      const size_t end = help.find('\n', start);
      const std::string line = help.substr(start, end - start);
      // Width is measured with display_width, not in bytes, so multi-byte characters cannot push a
      // line past the limit.
      EXPECT_LE(args::display_width(line), width) << line;
      start = end + 1;
    }
    EXPECT_NE(help.find("Return records"), std::string::npos);
  }
  // The em dash of the about text counts as one character.
  EXPECT_EQ(args::display_width("Zubra \xE2\x80\x94 capture"), 15u);
  // A run of spaces is collapsed at a break. A word longer than the width is kept whole on its own
  // line rather than split.
  EXPECT_EQ(args::wrap_words("one two  three", 8), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(args::wrap_words("averyveryverylongword x", 5), (std::vector<std::string>{"averyveryverylongword", "x"}));
}

}  // namespace
}  // namespace zub::cli
