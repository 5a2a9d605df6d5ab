// Extraction guards against matches that the grammar would never produce: a missing nested
// subcommand, an unknown one, and a missing flag or default, each with its message.
#include "cli/cli_from_matches.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace zub::cli {
namespace {

// Root matches with the global flags the parser always supplies.
args::ArgMatches root_matches() {
  args::ArgMatches m;
  m.set("json", args::ArgValue(false));
  m.set("service", args::ArgValue(false));
  return m;
}

// Each case holds matches the grammar itself would have refused. Extraction must return the string
// alternative with exactly that message, rather than throw or build a Cli.
TEST(CliFromMatches, GuardsReportTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(args::ArgMatches&)> build;
    const char* message;
  };
  // In the "default missing" case, records gets every value except max_data. Extraction reads even
  // defaulted arguments from the matches, so leaving one out is refused.
  const Case cases[] = {
      {"holder without its subcommand", [](args::ArgMatches& m) { m.set_subcommand("capture"); },
       "a subcommand is required but one was not provided"},
      {"unknown nested name", [](args::ArgMatches& m) { m.set_subcommand("cache").set_subcommand("purge"); },
       "the subcommand 'purge' wasn't recognized"},
      {"flag missing", [](args::ArgMatches& m) { m.set_subcommand("capture").set_subcommand("start"); },
       "the following required argument was not provided: no_live_data"},
      {"default missing", [](args::ArgMatches& m) {
         // set_subcommand returns the nested matches by reference, so these sets land on the
         // records level, not on the root.
         args::ArgMatches& records = m.set_subcommand("records");
         records.set("tail", args::ArgValue(false));
         records.set("limit", args::ArgValue(uint64_t{100}));
         records.set("events", args::ArgValue(false));
       },
       "the following required argument was not provided: max_data"},
      {"positional missing", [](args::ArgMatches& m) { m.set_subcommand("speed"); },
       "the following required argument was not provided: speed"},
      {"required serial missing", [](args::ArgMatches& m) { m.set_subcommand("firmware").set_subcommand("upgrade"); },
       "the following required argument was not provided: serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args::ArgMatches m = root_matches();
    c.build(m);
    auto result = cli_from_matches(m);
    // Asserting first keeps std::get below from throwing bad_variant_access if a Cli comes back
    // instead.
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }

  // This is built without root_matches. A root that lacks json altogether is refused in the same
  // words as a nested argument.
  args::ArgMatches no_json;
  no_json.set("service", args::ArgValue(false));
  EXPECT_EQ(std::get<std::string>(cli_from_matches(no_json)), "the following required argument was not provided: json");
}

TEST(CliFromMatches, UnknownTopLevelNameLeavesTheCommandAbsentAndWrongTypesAreFaults) {
  args::ArgMatches unknown = root_matches();
  unknown.set_subcommand("teleport");
  // An unknown top-level name is no error here: the result is a Cli whose command is empty.
  auto result = cli_from_matches(unknown);
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  EXPECT_FALSE(std::get<Cli>(result).command);

  // A value of the wrong type is a fault thrown as ArgFault, not a message: port holds a string
  // here.
  args::ArgMatches wrong = root_matches();
  wrong.set("port", args::ArgValue(std::string("9231")));
  EXPECT_THROW(cli_from_matches(wrong), args::ArgFault);

  args::ArgMatches wide = root_matches();
  // 256 does not fit the uint8_t mask, so extraction throws rather than wrapping it to 0.
  wide.set_subcommand("io").set("mask", args::ArgValue(uint64_t{256}));
  EXPECT_THROW(cli_from_matches(wide), args::ArgFault);
}

}  // namespace
}  // namespace zub::cli
