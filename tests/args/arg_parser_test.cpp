// Behaviour of the argument parser itself on a small tree: the option terminator, global
// options deep in the tree, hidden options, typed reads and what a wrong read does.
#include "args/arg_parser.hpp"

#include <gtest/gtest.h>

#include "args/suggest.hpp"

namespace zub::args {
namespace {

// A three-level grammar: the root carries a version, a global switch and a hidden switch. `outer`
// demands a subcommand. `inner` takes two text positionals and an integer `level` limited to 2..=9
// with the text default "4". The help test expects the usage line to show the positionals
// bracketed as `[FIRST] [SECOND]`.
CommandDecl small_tree() {
  CommandDecl root = command("tool", "A tool");
  root.version = "1.2.3";
  ArgDecl verbose = switch_arg("verbose", "Talk more");
  verbose.global = true;
  ArgDecl secret = switch_arg("secret", "Never shown");
  secret.hidden = true;
  root.args = {verbose, secret};
  CommandDecl outer = command("outer", "Holds inner");
  outer.subcommand_required = true;
  CommandDecl inner = command("inner", "Takes words");
  // `level` is given no value on any command line below, so every read of it comes from the
  // default text "4".
  inner.args = {positional(text_arg("first", "FIRST")), positional(text_arg("second", "SECOND")),
                with_default(integer_arg("level", "LEVEL", 2, 9, "Level"), "4")};
  outer.subcommands = {inner};
  root.subcommands = {outer};
  return root;
}

// The matches of the subcommand below `m`, moved out.
ArgMatches nested(ArgMatches& m) { return std::move(m.take_subcommand().value().second); }

// Both text styles are defaults. The result is either the matches or a `ParseExit`, whose `text`
// holds the help or error output that a test prints when it expected matches.
std::variant<ArgMatches, ParseExit> parse(const CommandDecl& root, std::vector<std::string> args) {
  return parse_args(root, args, TextStyle{}, TextStyle{});
}

// `--verbose` comes between the two positionals of `inner`, yet it lands in the root's matches,
// and "a" and "b" still fill `first` and `second` in order. A switch never given reads as false
// rather than empty, and a `take_*` read consumes the value, so a second read of `level` is empty.
TEST(ArgParser, GlobalOptionAtTheDeepestLevelIsRecordedAtItsOwner) {
  const CommandDecl root = small_tree();
  auto parsed = parse(root, {"outer", "inner", "a", "--verbose", "b"});
  ASSERT_TRUE(std::holds_alternative<ArgMatches>(parsed)) << std::get<ParseExit>(parsed).text;
  ArgMatches& m = std::get<ArgMatches>(parsed);
  EXPECT_EQ(m.take_flag("verbose"), std::optional<bool>(true));
  EXPECT_EQ(m.take_flag("secret"), std::optional<bool>(false));
  auto outer = m.take_subcommand();
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->first, "outer");
  auto inner = outer->second.take_subcommand();
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->second.take_text("first"), std::optional<std::string>("a"));
  EXPECT_EQ(inner->second.take_text("second"), std::optional<std::string>("b"));
  EXPECT_EQ(inner->second.take_u64("level"), std::optional<uint64_t>(4));
  EXPECT_FALSE(inner->second.take_u64("level")) << "a taken value is gone";
}

// After "--", even a known global and the help flag are plain words. No help exit happens,
// `verbose` stays false, and both words fill the positionals.
TEST(ArgParser, DoubleDashMakesEverythingAfterItPositional) {
  const CommandDecl root = small_tree();
  auto parsed = parse(root, {"outer", "inner", "--", "--verbose", "-h"});
  ASSERT_TRUE(std::holds_alternative<ArgMatches>(parsed)) << std::get<ParseExit>(parsed).text;
  ArgMatches& m = std::get<ArgMatches>(parsed);
  EXPECT_EQ(m.take_flag("verbose"), std::optional<bool>(false));
  ArgMatches outer = nested(m);
  ArgMatches inner = nested(outer);
  EXPECT_EQ(inner.take_text("first"), std::optional<std::string>("--verbose"));
  EXPECT_EQ(inner.take_text("second"), std::optional<std::string>("-h"));
}

// `--secret` is accepted at the root but left out of the root help. The short help of `inner`
// shows the root's global, the default of `level` and the usage line. It leaves out the range,
// which belongs to the long help, and the version option, which only the root offers.
TEST(ArgParser, HiddenOptionsParseButNeverShow) {
  const CommandDecl root = small_tree();
  auto parsed = parse(root, {"--secret"});
  ASSERT_TRUE(std::holds_alternative<ArgMatches>(parsed));
  EXPECT_EQ(std::get<ArgMatches>(parsed).take_flag("secret"), std::optional<bool>(true));
  const ParseExit help = std::get<ParseExit>(parse(root, {"--help"}));
  EXPECT_EQ(help.text.find("secret"), std::string::npos);
  EXPECT_NE(help.text.find("--verbose"), std::string::npos);
  const ParseExit deep = std::get<ParseExit>(parse(root, {"outer", "inner", "-h"}));
  EXPECT_NE(deep.text.find("--verbose"), std::string::npos) << "globals show at every depth";
  EXPECT_NE(deep.text.find("Usage: tool outer inner [OPTIONS] [FIRST] [SECOND]"), std::string::npos) << deep.text;
  EXPECT_NE(deep.text.find("[default: 4]"), std::string::npos);
  EXPECT_EQ(deep.text.find("[range: 2..=9]"), std::string::npos) << "ranges only in the long help";
  EXPECT_EQ(deep.text.find("-V, --version"), std::string::npos) << "the version option is the root's";
}

// A value stored as text cannot be read as an integer, nor an integer as a flag. Each mismatch
// throws `ArgFault`; it is not reported as empty.
TEST(ArgParser, ReadingAValueAsAnotherTypeIsAFault) {
  const CommandDecl root = small_tree();
  auto parsed = parse(root, {"outer", "inner", "x"});
  ArgMatches outer = nested(std::get<ArgMatches>(parsed));
  ArgMatches inner = nested(outer);
  EXPECT_THROW(inner.take_u64("first"), ArgFault);
  EXPECT_THROW(inner.take_flag("level"), ArgFault);
}

// The default "7" lies outside 0..=3. The parse throws `ArgFault` even with no arguments, rather
// than returning a `ParseExit` for the user.
TEST(ArgParser, ABadDefaultIsAFaultOfTheGrammar) {
  CommandDecl root = command("tool", "");
  root.args = {with_default(integer_arg("n", "N", 0, 3), "7")};
  EXPECT_THROW(parse(root, {}), ArgFault);
}

// Adjacent swaps cost one edit ("sttaus", "stauts"), while two replaced letters cost two
// ("xtatuz"). `closest_name` prefers "stats" at distance 1 over "status" at 2. It offers nothing
// for "io", and nothing even for an identical 100-character name.
TEST(ArgParser, EditDistanceCountsSwapsAsOneEdit) {
  EXPECT_EQ(edit_distance("status", "status"), 0u);
  EXPECT_EQ(edit_distance("sttaus", "status"), 1u);
  EXPECT_EQ(edit_distance("xtatuz", "status"), 2u);
  EXPECT_EQ(edit_distance("stauts", "status"), 1u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(closest_name("stat", {"status", "stats"}), std::optional<std::string>("stats"));
  EXPECT_EQ(closest_name("io", {"info", "led"}), std::nullopt);
  EXPECT_EQ(closest_name(std::string(100, 'a'), {std::string(100, 'a')}), std::nullopt);
}

}  // namespace
}  // namespace zub::args
