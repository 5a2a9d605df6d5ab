// The command tree of zubra3-cli: the root with its global options and every command with its
// arguments, value kinds, ranges, defaults and help texts.
#pragma once

#include "args/arg_decl.hpp"

namespace zub::cli {

inline constexpr const char* kProgramName = "zubra3-cli";

// The whole tree: the root, its four options (--json, --data-dir, --port, the hidden
// --service) and the 21 commands in order.
args::CommandDecl build_cli();

// Attaches the 21 top-level commands to `root`, in the order of the help listing.
args::CommandDecl add_subcommands(args::CommandDecl root);

// The commands whose arguments are the records, export and filter tables.
args::CommandDecl records_command();
args::CommandDecl export_command();
args::CommandDecl filter_command();

}  // namespace zub::cli
