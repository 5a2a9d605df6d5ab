// Reads the parser's matches into the typed Cli record.
#pragma once

#include <string>
#include <variant>

#include "args/arg_matches.hpp"
#include "cli/cli_args.hpp"

namespace zub::cli {

// Takes the values it reads out of `matches`. Returns the record, or the message of the
// first failure: "a subcommand is required but one was not provided", "the subcommand '{}'
// wasn't recognized" or "the following required argument was not provided: {}" (the field's
// identifier). Throws ArgFault when a value has another type than the grammar declares.
std::variant<Cli, std::string> cli_from_matches(args::ArgMatches& matches);

}  // namespace zub::cli
