// Parses a command line with the real grammar into a Cli or the parser's exit, for tests.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "args/arg_parser.hpp"
#include "cli/cli_args.hpp"
#include "cli/cli_from_matches.hpp"
#include "cli/cli_grammar.hpp"

namespace zub::test {

inline std::variant<cli::Cli, args::ParseExit> parse_cli(const std::vector<std::string>& args, args::TextStyle style = {}) {
  const args::CommandDecl root = cli::build_cli();
  auto parsed = args::parse_args(root, args, style, style);
  if (auto* exit = std::get_if<args::ParseExit>(&parsed)) return *exit;
  args::ArgMatches& matches = std::get<args::ArgMatches>(parsed);
  const args::CommandPath path = args::matched_path(root, matches);
  auto extracted = cli::cli_from_matches(matches);
  if (auto* message = std::get_if<std::string>(&extracted)) return args::usage_error(path, *message, style);
  return std::get<cli::Cli>(std::move(extracted));
}

}  // namespace zub::test
