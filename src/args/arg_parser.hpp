// The argument parser: matches a command line against a CommandDecl tree, converting and
// range-checking values, and answers -h, --help, -V, --version and the help command itself.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "args/arg_decl.hpp"
#include "args/arg_help.hpp"
#include "args/arg_matches.hpp"
#include "args/terminal_style.hpp"

namespace zub::args {

// Syntax errors end with this code; help and version with 0.
constexpr int kUsageExitCode = 2;

// The parser's own answer in place of matches: a text for standard output (help, version;
// code 0) or for standard error (errors, and the help of a command given without its
// required subcommand; code 2).
struct ParseExit {
  int code = 0;
  std::string text;
  bool to_stderr = false;
};

// `args` excludes the program name. `out` styles text for standard output, `err` for
// standard error. Rules: options are long only ("--name value" or "--name=value"), except
// -h and -V; a global option is accepted at any depth; "--" ends the options; a value may
// start with "-" when it does not look like an option ("-1" is a value, "-x" is not).
std::variant<ArgMatches, ParseExit> parse_args(const CommandDecl& root, std::span<const std::string> args,
                                               const TextStyle& out, const TextStyle& err);

// A message about the matched command line (say, from reading the matches into a record),
// reported the way the parser reports its own errors.
ParseExit usage_error(const CommandPath& path, std::string_view message, const TextStyle& err);

// The command path that `matches` selected under `root` (the root alone when no command).
CommandPath matched_path(const CommandDecl& root, ArgMatches& matches);

// Converts one value text as `arg` declares it: the value or the reason it was refused.
std::variant<ArgValue, std::string> convert_value(const ArgDecl& arg, std::string_view text);

}  // namespace zub::args
