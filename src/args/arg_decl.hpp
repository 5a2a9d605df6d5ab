// Declarations of a command tree for the argument parser: commands, their arguments, value
// kinds, ranges, defaults given as text, conflicts and help texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zub::args {

// A converted value: a switch's truth, a text, an unsigned integer or a real.
using ArgValue = std::variant<bool, std::string, uint64_t, double>;

// A custom converter: the value, or the reason the text was refused.
using ArgConverter = std::function<std::variant<ArgValue, std::string>(std::string_view text)>;

enum class ValueKind {
  Switch,   // no value; true when given
  Text,     // any UTF-8 text, stored as typed
  Path,     // any bytes, stored as typed (file names need not be UTF-8)
  Integer,  // decimal digits with an optional leading "+", within [min, max]
  Real,     // decimal floating point, an exponent allowed
  Custom,   // UTF-8 text handed to `convert`
};

struct ArgDecl {
  std::string id;          // the record field that receives the value, e.g. "no_live_data"
  std::string long_name;   // "no-live-data"; empty for a positional
  std::string value_name;  // shown as <VALUE_NAME>; empty for a switch
  ValueKind kind = ValueKind::Switch;
  uint64_t min = 0;         // Integer only
  uint64_t max = UINT64_MAX;
  std::optional<std::string> default_text;  // converted like typed input when absent
  bool required = false;
  bool global = false;  // accepted and listed at every depth below the declaring command
  bool hidden = false;  // accepted, never listed or suggested
  std::string help;
  std::vector<std::string> conflicts_with;  // ids of arguments of the same command
  ArgConverter convert;                     // Custom only

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::Switch; }
};

struct CommandDecl {
  std::string name;
  std::string about;       // short help; also the line in the parent's command list
  std::string long_about;  // long help; about when empty
  std::string version;     // root only: enables -V/--version
  std::string group;       // the argument group name (documentation of the tables)
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;
  bool subcommand_required = false;

  const CommandDecl* find_subcommand(std::string_view wanted) const;
};

// Builders that keep the grammar tables readable.
ArgDecl switch_arg(std::string id, std::string help = {});
ArgDecl text_arg(std::string id, std::string value_name, std::string help = {});
ArgDecl path_arg(std::string id, std::string value_name, std::string help = {});
ArgDecl integer_arg(std::string id, std::string value_name, uint64_t min, uint64_t max, std::string help = {});
ArgDecl count_arg(std::string id, std::string value_name, std::string help = {});
ArgDecl real_arg(std::string id, std::string value_name, std::string help = {});
ArgDecl custom_arg(std::string id, std::string value_name, ArgConverter convert, std::string help = {});
// Turns an option into a positional (no "--name"); keeps id, kind and value name.
ArgDecl positional(ArgDecl arg);
ArgDecl with_default(ArgDecl arg, std::string default_text);
CommandDecl command(std::string name, std::string about);

}  // namespace zub::args
