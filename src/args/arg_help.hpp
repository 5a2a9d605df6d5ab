// Help pages, usage lines, error reports and the version line of the argument parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "args/arg_decl.hpp"
#include "args/terminal_style.hpp"

namespace zub::args {

// The commands from the root down to the one shown; never empty.
using CommandPath = std::vector<const CommandDecl*>;

// Short help (-h) shows the about text and one line per entry; long help (--help, the help
// command) shows the long about and each entry's help below it, with ranges.
enum class HelpLength { Short, Long };

inline constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// The help page of the last command of `path`: its own options and every global option of
// the commands above it; hidden options are left out. Ends with a line feed.
std::string render_help(const CommandPath& path, HelpLength length, const TextStyle& style);

// "Usage: zubra3-cli capture start [OPTIONS]", without a line feed.
std::string render_usage(const CommandPath& path, const TextStyle& style);

// "error: {message}", an optional tip, the usage line and the hint to ask for help.
std::string render_error(const CommandPath& path, std::string_view message, std::string_view tip,
                         const TextStyle& style);

// "{name} {version}" and a line feed.
std::string render_version(const CommandDecl& root);

// Characters (code points) of UTF-8 text; the unit in which help columns are measured.
size_t display_width(std::string_view text);

// `text` broken at blanks into lines of at most `width` characters (a longer word stands alone).
std::vector<std::string> wrap_words(std::string_view text, size_t width);

}  // namespace zub::args
