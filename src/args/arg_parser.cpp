// Left-to-right matching of the command line against the command tree.
#include "args/arg_parser.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "args/suggest.hpp"
#include "base/utf8.hpp"

namespace zub::args {

namespace {

// One command of the matched path with the matches it fills.
struct Level {
  const CommandDecl* node;
  ArgMatches* matches;
  std::set<std::string> given;  // ids given on the command line (not defaults)
  // Index, among the node's positional arguments only, of the next one to fill; once it is above
  // zero, words are no longer tried as subcommand names.
  size_t next_positional = 0;
};

// Thrown inside the parser only; parse_args turns it into a ParseExit.
struct Stop {
  // Carries help, version or error text out of any depth of the parser up to parse_args.
  ParseExit exit;
};

// A dash followed by a letter or another dash; so "-x" and "--x" are options while "-1", "-.5" and
// a lone "-" are values or words.
bool looks_like_option(std::string_view token) {
  if (token.size() < 2 || token[0] != '-') return false;
  const char c = token[1];
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string shown_name(const ArgDecl& arg) {
  if (arg.positional()) return fmt::format("<{}>", arg.value_name);
  if (!arg.takes_value()) return fmt::format("--{}", arg.long_name);
  return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
}

std::string quote_arg(std::string_view text) { return fmt::format("'{}'", base::repair_utf8(text)); }

// The sign is handled here because from_chars into an unsigned type takes neither '+' nor '-'.
// Trace "-3" with min 1, max 10: negative and ranged, so "-3 is not in 1..=10"; with the default
// range the reason is "a negative number is not allowed".
std::variant<ArgValue, std::string> convert_integer(const ArgDecl& arg, std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string("not a decimal integer");
  }
  // The full range 0..=UINT64_MAX counts as unranged, which picks the plainer error wording.
  const bool ranged = arg.min != 0 || arg.max != UINT64_MAX;
  // No sign but "+": an unsigned value never wraps a negative one.
  if (negative) {
    return ranged ? fmt::format("{} is not in {}..={}", text, arg.min, arg.max)
                  : std::string("a negative number is not allowed");
  }
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // More than 20 digits, say "99999999999999999999", lands here: a range message when ranged, else
  // "number too large".
  if (ec == std::errc::result_out_of_range) {
    return ranged ? fmt::format("{} is not in {}..={}", text, arg.min, arg.max) : std::string("number too large");
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::string("not a decimal integer");
  if (value < arg.min || value > arg.max) return fmt::format("{} is not in {}..={}", text, arg.min, arg.max);
  return ArgValue(value);
}

std::variant<ArgValue, std::string> convert_real(std::string_view text) {
  std::string_view body = text;
  // Only '+' is stripped because from_chars rejects it; a leading '-' is left for from_chars, so
  // negative reals are accepted.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // Decimal digits, a point and an exponent only: no hex floats, no "inf" or "nan" words.
  if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) {
    return std::string("not a decimal number");
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // An exponent beyond double range comes back as an error code, so "1e999" is refused here.
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) {
    return std::string("not a decimal number");
  }
  return ArgValue(value);
}

class Parser {
 public:
  Parser(const CommandDecl& root, std::span<const std::string> args, const TextStyle& out, const TextStyle& err)
      : root_(root), args_(args), out_(out), err_(err) {
    // The root level records into matches_, which run moves out only after finish has run.
    levels_.push_back(Level{&root, &matches_, {}, 0});
  }

  ArgMatches run() {
    bool only_positionals = false;
    // Tokens are classified in this order: exactly "--" ends options, "--name" is long, "-letter"
    // is short, anything else is a word; after "--" every token is a word.
    while (pos_ < args_.size()) {
      const std::string& token = args_[pos_++];
      if (!only_positionals && token == "--") {
        only_positionals = true;
      } else if (!only_positionals && token.size() > 2 && token.compare(0, 2, "--") == 0) {
        long_option(token);
      } else if (!only_positionals && looks_like_option(token)) {
        short_option(token);
      } else {
        word(token, only_positionals);
      }
    }
    finish();
    return std::move(matches_);
  }

 private:
  CommandPath path() const {
    CommandPath out;
    for (const Level& level : levels_) out.push_back(level.node);
    return out;
  }

  [[noreturn]] void fail(std::string message, std::string tip = {}) {
    throw Stop{ParseExit{kUsageExitCode, render_error(path(), message, tip, err_), true}};
  }

  // `shown` can be deeper than the current path when it comes from the help command.
  [[noreturn]] void help(const CommandPath& shown, HelpLength length) {
    throw Stop{ParseExit{0, render_help(shown, length, out_), false}};
  }

  // The argument named `--name` at the current command or, when global, above it, with the
  // level that records it.
  std::pair<const ArgDecl*, Level*> find_option(std::string_view name) {
    // Searched from the innermost level outward, so the current command's options come first and
    // an outer level counts only when its option is global; the option is recorded in the matches
    // of the level that declares it.
    for (size_t i = levels_.size(); i-- > 0;) {
      const bool own = i + 1 == levels_.size();
      for (const ArgDecl& arg : levels_[i].node->args) {
        if (!arg.positional() && arg.long_name == name && (own || arg.global)) return {&arg, &levels_[i]};
      }
    }
    return {nullptr, nullptr};
  }

  // The names offered for a spelling tip: the same visibility rule as find_option, minus hidden
  // options, plus help, and version only at the root when one is set.
  std::vector<std::string> option_candidates() const {
    std::vector<std::string> names;
    for (size_t i = 0; i < levels_.size(); ++i) {
      for (const ArgDecl& arg : levels_[i].node->args) {
        if (!arg.positional() && !arg.hidden && (arg.global || i + 1 == levels_.size())) names.push_back(arg.long_name);
      }
    }
    names.push_back("help");
    if (levels_.size() == 1 && !root_.version.empty()) names.push_back("version");
    return names;
  }

  void long_option(const std::string& token) {
    const size_t equals = token.find('=');
    // Split at the first '=': "--out=a=b" gives name "out" and value "a=b"; "--out=" gives an
    // empty value.
    const std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = token.substr(equals + 1);
    const auto [arg, owner] = find_option(name);
    if (arg == nullptr) {
      // A declared option named help or version wins over these, since they are only tried when
      // find_option found nothing; "--help=x" falls through to the error.
      if (name == "help" && !inline_value) help(path(), HelpLength::Long);
      if (name == "version" && !inline_value && levels_.size() == 1 && !root_.version.empty()) version();
      std::string tip;
      if (auto similar = closest_name(name, option_candidates())) {
        tip = fmt::format("a similar argument exists: '--{}'", *similar);
      }
      fail(fmt::format("unexpected argument {} found", quote_arg(equals == std::string::npos ? token : token.substr(0, equals))), tip);
    }
    if (!arg->takes_value()) {
      if (inline_value) fail(fmt::format("unexpected value {} for '--{}' found; no more were expected", quote_arg(*inline_value), name));
      owner->matches->set(arg->id, ArgValue(true));
      owner->given.insert(arg->id);
      return;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (pos_ < args_.size() && !looks_like_option(args_[pos_])) {
      value = args_[pos_++];
    } else {
      fail(fmt::format("a value is required for '{}' but none was supplied", shown_name(*arg)));
    }
    // The repeat check comes after the value is consumed, and only value-taking options are
    // checked.
    if (owner->given.count(arg->id) != 0) fail(fmt::format("the argument '{}' cannot be used multiple times", shown_name(*arg)));
    store(*arg, *owner, value);
  }

  // Only -h and -V exist as short forms; any other short token fails, with a tip when the token
  // minus one dash names a visible option, e.g. "-verbose" suggests '--verbose'.
  void short_option(const std::string& token) {
    if (token == "-h") help(path(), HelpLength::Short);
    if (token == "-V" && levels_.size() == 1 && !root_.version.empty()) version();
    std::string tip;
    if (token.size() > 2) {
      const auto [arg, owner] = find_option(token.substr(1));
      if (arg != nullptr && !arg->hidden) tip = fmt::format("a similar argument exists: '-{}'", token);
    }
    fail(fmt::format("unexpected argument {} found", quote_arg(token)), tip);
  }

  [[noreturn]] void version() { throw Stop{ParseExit{0, render_version(root_), false}}; }

  void word(const std::string& token, bool only_positionals) {
    Level& level = levels_.back();
    const CommandDecl& node = *level.node;
    // A subcommand name is expected only as the first word at this level, before any positional is
    // filled; "help" after "--" is still looked up as a subcommand.
    if (!node.subcommands.empty() && level.next_positional == 0) {
      if (!only_positionals && token == "help") help_command();
      if (const CommandDecl* sub = node.find_subcommand(token)) {
        ArgMatches& nested = level.matches->set_subcommand(sub->name);
        levels_.push_back(Level{sub, &nested, {}, 0});
        return;
      }
      std::vector<std::string> names;
      for (const CommandDecl& candidate : node.subcommands) names.push_back(candidate.name);
      names.push_back("help");
      std::string tip;
      if (auto similar = closest_name(token, names)) tip = fmt::format("a similar subcommand exists: '{}'", *similar);
      fail(fmt::format("unrecognized subcommand {}", quote_arg(token)), tip);
    }
    size_t seen = 0;
    for (const ArgDecl& arg : node.args) {
      if (!arg.positional()) continue;
      // Positionals fill in declaration order; a word beyond the last declared positional fails.
      if (seen++ == level.next_positional) {
        ++level.next_positional;
        store(arg, level, token);
        return;
      }
    }
    fail(fmt::format("unexpected argument {} found", quote_arg(token)));
  }

  // "help [COMMAND]...": the long help of the named command below the current one.
  [[noreturn]] void help_command() {
    // The rest of the command line is read as a chain of subcommand names: "help capture start"
    // shows the long help of "capture start"; an unknown name reports against the path reached so
    // far.
    CommandPath shown = path();
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const CommandDecl* sub = shown.back()->find_subcommand(name);
      if (sub == nullptr) {
        std::vector<std::string> names;
        for (const CommandDecl& candidate : shown.back()->subcommands) names.push_back(candidate.name);
        std::string tip;
        if (auto similar = closest_name(name, names)) tip = fmt::format("a similar subcommand exists: '{}'", *similar);
        throw Stop{ParseExit{kUsageExitCode, render_error(shown, fmt::format("unrecognized subcommand {}", quote_arg(name)), tip, err_), true}};
      }
      shown.push_back(sub);
    }
    help(shown, HelpLength::Long);
  }

  void store(const ArgDecl& arg, Level& owner, std::string_view text) {
    std::variant<ArgValue, std::string> converted = convert_value(arg, text);
    if (auto* reason = std::get_if<std::string>(&converted)) {
      fail(fmt::format("invalid value {} for '{}': {}", quote_arg(text), shown_name(arg), *reason));
    }
    owner.matches->set(arg.id, std::move(std::get<ArgValue>(converted)));
    // The given mark is what finish uses for conflict and required checks and to skip defaults.
    owner.given.insert(arg.id);
  }

  void finish() {
    const Level& leaf = levels_.back();
    // Stopping at a command that needs a subcommand shows its short help on standard error with
    // the usage exit code instead of a plain error.
    if (leaf.node->subcommand_required) {
      throw Stop{ParseExit{kUsageExitCode, render_help(path(), HelpLength::Short, err_), true}};
    }
    for (Level& level : levels_) {
      for (const ArgDecl& arg : level.node->args) {
        // Conflicts are only checked between arguments given at the same level.
        const bool given = level.given.count(arg.id) != 0;
        if (given) {
          for (const std::string& other_id : arg.conflicts_with) {
            if (level.given.count(other_id) == 0) continue;
            for (const ArgDecl& other : level.node->args) {
              if (other.id == other_id) {
                fail(fmt::format("the argument '{}' cannot be used with '{}'", shown_name(arg), shown_name(other)));
              }
            }
          }
          continue;
        }
        if (arg.required) {
          fail(fmt::format("the following required arguments were not provided:\n  {}", shown_name(arg)));
        }
        if (arg.default_text) {
          std::variant<ArgValue, std::string> converted = convert_value(arg, *arg.default_text);
          if (auto* reason = std::get_if<std::string>(&converted)) {
            // A default that fails to convert is a fault of the grammar, thrown as ArgFault, which
            // parse_args does not catch.
            throw ArgFault(fmt::format("default '{}' of {}: {}", *arg.default_text, shown_name(arg), *reason));
          }
          level.matches->set(arg.id, std::move(std::get<ArgValue>(converted)));
        } else if (!arg.takes_value()) {
          // Switches without a default get false, so take_flag yields false rather than nullopt
          // when the switch was absent.
          level.matches->set(arg.id, ArgValue(false));
        }
      }
    }
  }

  const CommandDecl& root_;
  std::span<const std::string> args_;
  const TextStyle& out_;
  const TextStyle& err_;
  size_t pos_ = 0;
  ArgMatches matches_;
  std::vector<Level> levels_;
};

}  // namespace

std::variant<ArgValue, std::string> convert_value(const ArgDecl& arg, std::string_view text) {
  // Path values skip the UTF-8 check so file names that are not valid UTF-8 can still be passed.
  if (arg.kind != ValueKind::Path && !base::is_valid_utf8(text)) return std::string("invalid UTF-8 was detected");
  switch (arg.kind) {
    case ValueKind::Switch:
      return ArgValue(true);
    case ValueKind::Text:
    case ValueKind::Path:
      return ArgValue(std::string(text));
    case ValueKind::Integer:
      return convert_integer(arg, text);
    case ValueKind::Real:
      return convert_real(text);
    case ValueKind::Custom:
      return arg.convert(text);
  }
  return std::string("unknown value kind");
}

std::variant<ArgMatches, ParseExit> parse_args(const CommandDecl& root, std::span<const std::string> args,
                                               const TextStyle& out, const TextStyle& err) {
  try {
    // Only Stop is turned into a ParseExit; ArgFault and other exceptions pass through to the
    // caller.
    return Parser(root, args, out, err).run();
  } catch (Stop& stop) {
    return std::move(stop.exit);
  }
}

ParseExit usage_error(const CommandPath& path, std::string_view message, const TextStyle& err) {
  return ParseExit{kUsageExitCode, render_error(path, message, {}, err), true};
}

CommandPath matched_path(const CommandDecl& root, ArgMatches& matches) {
  CommandPath path{&root};
  ArgMatches* level = &matches;
  while (const std::string* name = level->subcommand_name()) {
    const CommandDecl* sub = path.back()->find_subcommand(*name);
    // A name that does not resolve under the previous command ends the walk, leaving the path
    // found so far.
    if (sub == nullptr) break;
    path.push_back(sub);
    level = level->subcommand_matches();
  }
  return path;
}

}  // namespace zub::args
