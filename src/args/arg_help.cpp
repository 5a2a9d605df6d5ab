// Renders help pages, usage lines and error reports from the command tree.
#include "args/arg_help.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace zub::args {

namespace {

// Terminal escape sequences; paint wraps text in one of them followed by kReset, and only when
// colour is on.
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kHeader = "\x1b[1m\x1b[4m";
constexpr std::string_view kRed = "\x1b[1m\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr size_t kIndent = 2;
constexpr size_t kLongHelpIndent = 10;

std::string paint(std::string_view text, std::string_view code, const TextStyle& style) {
  if (!style.color) return std::string(text);
  return fmt::format("{}{}{}", code, text, kReset);
}

// `left` keeps the uncoloured text so column widths are measured without escape bytes, which
// display_width would otherwise count.
struct Entry {
  std::string left;     // plain text of the left column
  std::string painted;  // the same with colours
  std::string help;
};

std::string value_placeholder(const ArgDecl& arg) { return fmt::format("<{}>", arg.value_name); }

// The four-space pad lines up long-only options with the "--help" part of "-h, --help". Notes are
// appended to the help text: "[range: 1..=10]" appears only in long help, for an Integer whose max
// is below UINT64_MAX; "[default: …]" appears in both lengths.
Entry option_entry(const ArgDecl& arg, bool has_short_column, const TextStyle& style, HelpLength length) {
  const std::string pad = has_short_column ? "    " : "";
  std::string name = fmt::format("--{}", arg.long_name);
  std::string left = pad + name;
  std::string painted = pad + paint(name, kBold, style);
  if (arg.takes_value()) {
    left += fmt::format(" {}", value_placeholder(arg));
    painted += fmt::format(" {}", value_placeholder(arg));
  }
  std::string help = arg.help;
  auto append = [&help](const std::string& note) { help += help.empty() ? note : fmt::format(" {}", note); };
  if (length == HelpLength::Long && arg.kind == ValueKind::Integer && arg.max != UINT64_MAX) {
    append(fmt::format("[range: {}..={}]", arg.min, arg.max));
  }
  if (arg.default_text) append(fmt::format("[default: {}]", *arg.default_text));
  return Entry{std::move(left), std::move(painted), std::move(help)};
}

// Reuses option_entry for the help text and its notes, then replaces the left column: "<FILE>"
// when required, "[FILE]" otherwise.
Entry positional_entry(const ArgDecl& arg, const TextStyle& style, HelpLength length) {
  Entry entry = option_entry(arg, false, style, length);
  const std::string name = arg.required ? value_placeholder(arg) : fmt::format("[{}]", arg.value_name);
  entry.left = name;
  entry.painted = name;
  return entry;
}

Entry fixed_entry(std::string_view left, std::string_view help, const TextStyle& style) {
  return Entry{std::string(left), paint(left, kBold, style), std::string(help)};
}

// "-h, --help" with both names painted.
Entry short_and_long(std::string_view short_name, std::string_view long_name, std::string_view help,
                     const TextStyle& style) {
  return Entry{fmt::format("{}, {}", short_name, long_name),
               fmt::format("{}, {}", paint(short_name, kBold, style), paint(long_name, kBold, style)), std::string(help)};
}

// The help column starts kIndent+2 past the widest left text, so a widest entry of 20 puts it at
// 24. Layout is stacked in long help, or when that column exceeds two fifths of the width (40 of
// 100). Stacked help sits on its own lines at indent 10; otherwise the first line follows the name
// on the same row. A width of at least 1 is always passed to wrap_words.
void render_section(std::string& out, std::string_view title, const std::vector<Entry>& entries, HelpLength length,
                    const TextStyle& style) {
  if (entries.empty()) return;
  out += paint(title, kHeader, style);
  out += "\n";
  size_t column = 0;
  for (const Entry& e : entries) column = std::max(column, display_width(e.left));
  column += kIndent + 2;
  const bool stacked = length == HelpLength::Long || column > style.width * 2 / 5;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    out += std::string(kIndent, ' ') + e.painted;
    if (e.help.empty()) {
      out += "\n";
    } else if (stacked) {
      out += "\n";
      const size_t indent = kLongHelpIndent;
      for (const std::string& line : wrap_words(e.help, style.width > indent ? style.width - indent : 1)) {
        out += std::string(indent, ' ') + line + "\n";
      }
    } else {
      const std::vector<std::string> lines = wrap_words(e.help, style.width > column ? style.width - column : 1);
      for (size_t l = 0; l < lines.size(); ++l) {
        // Only the first help line shares its row with the name, so its padding subtracts the
        // name's width. The padding is at least 2, because the column was built from the widest
        // name plus kIndent+2.
        const size_t used = l == 0 ? kIndent + display_width(e.left) : 0;
        out += std::string(column - used, ' ') + lines[l] + "\n";
      }
    }
    if (length == HelpLength::Long && i + 1 < entries.size()) out += "\n";
  }
}

// Positionals come from the leaf alone. Options are the leaf's own, followed by the non-hidden
// global options of each ancestor, root first; the leaf itself is excluded from the ancestor loop.
std::vector<const ArgDecl*> visible_args(const CommandPath& path, bool positionals) {
  std::vector<const ArgDecl*> out;
  const CommandDecl& leaf = *path.back();
  for (const ArgDecl& arg : leaf.args) {
    if (!arg.hidden && arg.positional() == positionals) out.push_back(&arg);
  }
  if (positionals) return out;
  for (size_t level = 0; level + 1 < path.size(); ++level) {
    for (const ArgDecl& arg : path[level]->args) {
      if (arg.global && !arg.hidden && !arg.positional()) out.push_back(&arg);
    }
  }
  return out;
}

}  // namespace

// This is a count of code points, not of terminal columns, so a character that a terminal draws
// double-width still counts as one.
size_t display_width(std::string_view text) {
  // Counts every byte that does not continue a UTF-8 sequence.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Only spaces separate words, and the blanks between two words kept on one line are copied as
// written. A word longer than `width` gets a line of its own and is never split. With width 10,
// "aa bb cc dd" gives "aa bb cc" (8 columns), then "dd", because 8+1+2 is 11. Empty or all-blank
// text yields one empty line.
std::vector<std::string> wrap_words(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    // Blanks between words on one line stay as written ("it.  Add").
    const std::string_view gap = text.substr(pos, start - pos);
    if (!line.empty() && display_width(line) + gap.size() + display_width(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += gap;
    line += word;
    pos = end;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// The command names run from the root down to the leaf. Required options come first, then
// positionals in declaration order, then the subcommand slot: "<COMMAND>" when one is required,
// "[COMMAND]" otherwise.
std::string render_usage(const CommandPath& path, const TextStyle& style) {
  std::string names;
  for (const CommandDecl* node : path) names += names.empty() ? node->name : fmt::format(" {}", node->name);
  std::string out = fmt::format("{} {} [OPTIONS]", paint("Usage:", kHeader, style), paint(names, kBold, style));
  const CommandDecl& leaf = *path.back();
  for (const ArgDecl& arg : leaf.args) {
    if (arg.required && !arg.positional()) out += fmt::format(" {} {}", paint(fmt::format("--{}", arg.long_name), kBold, style), value_placeholder(arg));
  }
  for (const ArgDecl& arg : leaf.args) {
    if (arg.positional()) out += arg.required ? fmt::format(" {}", value_placeholder(arg)) : fmt::format(" [{}]", arg.value_name);
  }
  if (!leaf.subcommands.empty()) out += leaf.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Long help uses long_about when it is set. A "help" pseudo-command is listed only when the leaf
// has subcommands, and -V/--version only at the root, and only when a version is declared.
std::string render_help(const CommandPath& path, HelpLength length, const TextStyle& style) {
  const CommandDecl& leaf = *path.back();
  const bool is_root = path.size() == 1;
  std::string out;
  const std::string& about = length == HelpLength::Long && !leaf.long_about.empty() ? leaf.long_about : leaf.about;
  if (!about.empty()) {
    for (const std::string& line : wrap_words(about, style.width)) out += line + "\n";
    out += "\n";
  }
  out += render_usage(path, style) + "\n";

  std::vector<Entry> commands;
  for (const CommandDecl& sub : leaf.subcommands) commands.push_back(fixed_entry(sub.name, sub.about, style));
  if (!leaf.subcommands.empty()) commands.push_back(fixed_entry("help", kHelpCommandAbout, style));
  std::vector<Entry> positionals;
  for (const ArgDecl* arg : visible_args(path, true)) positionals.push_back(positional_entry(*arg, style, length));
  std::vector<Entry> options;
  for (const ArgDecl* arg : visible_args(path, false)) options.push_back(option_entry(*arg, true, style, length));
  const std::string_view help_help =
      length == HelpLength::Long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  options.push_back(short_and_long("-h", "--help", help_help, style));
  if (is_root && !leaf.version.empty()) options.push_back(short_and_long("-V", "--version", "Print version", style));

  for (const auto* section : {&commands, &positionals, &options}) {
    if (section->empty()) continue;
    out += "\n";
    // The title is chosen by comparing the section's address with the three vectors, not by
    // looking at its contents.
    const std::string_view title = section == &commands ? "Commands:" : section == &positionals ? "Arguments:" : "Options:";
    // Commands stay one line each even in the long help; their about texts are short.
    render_section(out, title, *section, section == &commands ? HelpLength::Short : length, style);
  }
  return out;
}

// The message and tip pass through base::repair_utf8 before printing. The usage line and the
// "--help" hint always follow, even when there is no tip.
std::string render_error(const CommandPath& path, std::string_view message, std::string_view tip,
                         const TextStyle& style) {
  std::string out = fmt::format("{} {}\n", paint("error:", kRed, style), base::repair_utf8(message));
  if (!tip.empty()) out += fmt::format("\n  {} {}\n", paint("tip:", kGreen, style), base::repair_utf8(tip));
  out += fmt::format("\n{}\n", render_usage(path, style));
  out += fmt::format("\nFor more information, try '{}'.\n", paint("--help", kBold, style));
  return out;
}

// The root's name and version string, separated by one space and ended by a newline.
std::string render_version(const CommandDecl& root) { return fmt::format("{} {}\n", root.name, root.version); }

}  // namespace zub::args
