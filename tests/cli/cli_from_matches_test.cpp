// Extraction guards against matches that the grammar would never produce: a missing nested
// subcommand, an unknown one, and a missing flag or default, each with its message.
#include "cli/cli_from_matches.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace zub::cli {
namespace {

// Root matches with the global flags the parser always supplies.
ArgMatches root_matches() {
  ArgMatches m;
  m.set("json", ArgValue(false));
  m.set("service", ArgValue(false));
  return m;
}

TEST(CliFromMatches, GuardsReportTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(ArgMatches&)> build;
    const char* message;
  };
  const Case cases[] = {
      {"holder without its subcommand", [](ArgMatches& m) { m.set_subcommand("capture"); },
       "a subcommand is required but one was not provided"},
      {"unknown nested name", [](ArgMatches& m) { m.set_subcommand("cache").set_subcommand("purge"); },
       "the subcommand 'purge' wasn't recognized"},
      {"flag missing", [](ArgMatches& m) { m.set_subcommand("capture").set_subcommand("start"); },
       "the following required argument was not provided: no_live_data"},
      {"default missing", [](ArgMatches& m) {
         ArgMatches& records = m.set_subcommand("records");
         records.set("tail", ArgValue(false));
         records.set("limit", ArgValue(uint64_t{100}));
         records.set("events", ArgValue(false));
       },
       "the following required argument was not provided: max_data"},
      {"positional missing", [](ArgMatches& m) { m.set_subcommand("speed"); },
       "the following required argument was not provided: speed"},
      {"required serial missing", [](ArgMatches& m) { m.set_subcommand("firmware").set_subcommand("upgrade"); },
       "the following required argument was not provided: serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgMatches m = root_matches();
    c.build(m);
    auto result = cli_from_matches(m);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }

  ArgMatches no_json;
  no_json.set("service", ArgValue(false));
  EXPECT_EQ(std::get<std::string>(cli_from_matches(no_json)), "the following required argument was not provided: json");
}

TEST(CliFromMatches, UnknownTopLevelNameLeavesTheCommandAbsentAndWrongTypesAreFaults) {
  ArgMatches unknown = root_matches();
  unknown.set_subcommand("teleport");
  auto result = cli_from_matches(unknown);
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  EXPECT_FALSE(std::get<Cli>(result).command);

  ArgMatches wrong = root_matches();
  wrong.set("port", ArgValue(std::string("9231")));
  EXPECT_THROW(cli_from_matches(wrong), ArgFault);

  ArgMatches wide = root_matches();
  wide.set_subcommand("io").set("mask", ArgValue(uint64_t{256}));
  EXPECT_THROW(cli_from_matches(wide), ArgFault);
}

}  // namespace
}  // namespace zub::cli
