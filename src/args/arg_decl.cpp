// Builders of the declarative command tree.
#include "args/arg_decl.hpp"

#include <algorithm>

namespace zub::args {

namespace {

// Derives the long option name by replacing each underscore with a hyphen: "no_live_data" becomes
// "no-live-data".
std::string option_name(const std::string& id) {
  std::string name = id;
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

ArgDecl valued(std::string id, std::string value_name, ValueKind kind, std::string help) {
  ArgDecl arg;
  // long_name is derived before `id` is moved into the record; in the other order, option_name
  // would read a moved-from string.
  arg.long_name = option_name(id);
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.kind = kind;
  arg.help = std::move(help);
  return arg;
}

}  // namespace

// Linear scan by exact name; with duplicate names the first one wins, and nullptr means no such
// subcommand.
const CommandDecl* CommandDecl::find_subcommand(std::string_view wanted) const {
  for (const CommandDecl& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

ArgDecl switch_arg(std::string id, std::string help) { return valued(std::move(id), {}, ValueKind::Switch, std::move(help)); }

ArgDecl text_arg(std::string id, std::string value_name, std::string help) {
  return valued(std::move(id), std::move(value_name), ValueKind::Text, std::move(help));
}

ArgDecl path_arg(std::string id, std::string value_name, std::string help) {
  return valued(std::move(id), std::move(value_name), ValueKind::Path, std::move(help));
}

// The bounds are stored as given; nothing here checks that min <= max.
ArgDecl integer_arg(std::string id, std::string value_name, uint64_t min, uint64_t max, std::string help) {
  ArgDecl arg = valued(std::move(id), std::move(value_name), ValueKind::Integer, std::move(help));
  arg.min = min;
  arg.max = max;
  return arg;
}

ArgDecl count_arg(std::string id, std::string value_name, std::string help) {
  // The full 0..UINT64_MAX range means the long help shows no range note for a count, since that
  // note appears only when max is below UINT64_MAX.
  return integer_arg(std::move(id), std::move(value_name), 0, UINT64_MAX, std::move(help));
}

ArgDecl real_arg(std::string id, std::string value_name, std::string help) {
  return valued(std::move(id), std::move(value_name), ValueKind::Real, std::move(help));
}

ArgDecl custom_arg(std::string id, std::string value_name, ArgConverter convert, std::string help) {
  ArgDecl arg = valued(std::move(id), std::move(value_name), ValueKind::Custom, std::move(help));
  arg.convert = std::move(convert);
  return arg;
}

// Clearing long_name is what positional() tests; id, kind and value_name stay, so the value still
// lands in the same field.
ArgDecl positional(ArgDecl arg) {
  arg.long_name.clear();
  return arg;
}

ArgDecl with_default(ArgDecl arg, std::string default_text) {
  arg.default_text = std::move(default_text);
  return arg;
}

CommandDecl command(std::string name, std::string about) {
  CommandDecl node;
  node.name = std::move(name);
  node.about = std::move(about);
  return node;
}

}  // namespace zub::args
