// The command tree read into Cli: defaults, ranges at both ends, conflicts, global options at
// any depth, and the command lines that end as syntax errors.
#include <functional>

#include <gtest/gtest.h>

#include "cli_parse_support.hpp"

namespace zub::cli {
namespace {

using Args = std::vector<std::string>;
using test::parse_cli;

// Returns the Cli of a line the parser accepts. On a ParseExit it records a non-fatal failure that
// carries the exit text and returns a default Cli, so the caller's own checks fail instead of the
// test stopping.
Cli parsed(const Args& args) {
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<args::ParseExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->text;
    return {};
  }
  // Getting from the moved variant moves the Cli out instead of copying it.
  return std::get<Cli>(std::move(result));
}

// Returns the command's alternative T. If another command is held, it records a failure naming the
// index actually held (-1 when there is no command) and returns a default T, so callers can go on
// reading fields.
template <typename T>
const T& command_as(const Cli& cli) {
  // Static, so the reference returned on failure stays valid after the function returns.
  static const T empty{};
  if (!cli.command || !std::holds_alternative<T>(*cli.command)) {
    ADD_FAILURE() << "another command (index " << (cli.command ? static_cast<int>(cli.command->index()) : -1) << ")";
    return empty;
  }
  return std::get<T>(*cli.command);
}

// --json, --port and --data-dir given before cache, between cache and config, or after config, in
// both the "--opt value" and "--opt=value" forms, all yield the same Cli.
TEST(CliGrammar, GlobalOptionsBeforeAfterAndDeepParseAlike) {
  const Args lines[] = {
      {"--json", "--port", "9300", "--data-dir", "/no/such/dir", "cache", "config", "--quota", "1G"},
      {"cache", "--json", "config", "--port=9300", "--quota", "1G", "--data-dir", "/no/such/dir"},
      {"cache", "config", "--quota=1G", "--data-dir=/no/such/dir", "--port", "9300", "--json"},
  };
  for (const Args& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Cli cli = parsed(args);
    EXPECT_TRUE(cli.json);
    // The data dir is kept as given; this path does not exist and is still accepted.
    EXPECT_EQ(cli.port, std::optional<uint16_t>(9300));
    EXPECT_EQ(cli.data_dir, std::optional<std::filesystem::path>("/no/such/dir"));
    EXPECT_FALSE(cli.service);
    const auto& cache = command_as<cmd::Cache>(cli);
    ASSERT_TRUE(std::holds_alternative<CacheConfig>(cache.command));
    EXPECT_EQ(std::get<CacheConfig>(cache.command).quota, std::optional<std::string>("1G"));
  }
}

TEST(CliGrammar, EmptyLineHasNoCommandAndServiceParsesOnlyAtTheRoot) {
  // An empty line is accepted: no command, and every global option unset.
  const Cli empty = parsed({});
  EXPECT_FALSE(empty.command);
  EXPECT_FALSE(empty.json);
  EXPECT_FALSE(empty.port);
  EXPECT_FALSE(empty.data_dir);

  // --service parses alone or before a command; the refused cases show that after a subcommand it
  // is an unexpected argument.
  EXPECT_TRUE(parsed({"--service"}).service);
  const Cli with_list = parsed({"--service", "list"});
  EXPECT_TRUE(with_list.service);
  // Called only for the failure it records when the command is not List.
  command_as<cmd::List>(with_list);

  // The two ends of the port range, and a leading plus sign, are accepted; 65536 and -1 are
  // refused further down.
  EXPECT_TRUE(parsed({"--port", "0"}).port == std::optional<uint16_t>(0));
  EXPECT_TRUE(parsed({"--port", "65535"}).port == std::optional<uint16_t>(65535));
  EXPECT_TRUE(parsed({"--port", "+80"}).port == std::optional<uint16_t>(80));
  EXPECT_TRUE(parsed({"--port", "010"}).port == std::optional<uint16_t>(10));  // decimal, never octal
}

// Each bare command yields its defaults: options without a default stay unset, and numbers take
// their grammar values, e.g. max_data is 32 for records but 256 for export.
TEST(CliGrammar, DefaultsOfEveryRecord) {
  // Copied out by value: command_as returns a reference into the temporary Cli from parsed, which
  // ends with this statement.
  const RecordsArgs records = command_as<cmd::Records>(parsed({"records"})).args;
  EXPECT_FALSE(records.since || records.filter || records.io_window.before || records.io_window.after ||
               records.io_window.channel || records.io_window.edge);
  EXPECT_FALSE(records.tail || records.events);
  EXPECT_EQ(records.limit, 100u);
  EXPECT_EQ(records.max_data, 32u);

  const ExportArgs exp = command_as<cmd::Export>(parsed({"export"})).args;
  EXPECT_EQ(exp.format, "jsonl");
  EXPECT_EQ(exp.max_data, 256u);
  EXPECT_FALSE(exp.no_events);
  EXPECT_FALSE(exp.dest || exp.filter || exp.since_ts || exp.io_window.before || exp.io_window.after ||
               exp.io_window.channel || exp.io_window.edge);

  const LedArgs led = command_as<cmd::Led>(parsed({"led"})).args;
  // Checks in one expression that the six numeric LED fields all default to zero.
  EXPECT_EQ(led.mode + led.red + led.green + led.red_pattern + led.green_pattern + led.period, 0);
  // phase is optional and stays unset, unlike the numeric fields above.
  EXPECT_FALSE(led.phase);

  const ProbeArgs probe = command_as<cmd::Probe>(parsed({"probe"})).args;
  EXPECT_EQ(probe.seconds, 3.0);
  EXPECT_FALSE(probe.serial);

  EXPECT_EQ(command_as<cmd::Recover>(parsed({"recover"})).args.level, 1);
  // Kept in a named Cli because logs below is a reference into it; a temporary would be gone by
  // the next line.
  const Cli service_logs = parsed({"service", "logs"});
  const auto& logs = command_as<cmd::Service>(service_logs).command;
  ASSERT_TRUE(std::holds_alternative<ServiceLogs>(logs));
  EXPECT_EQ(std::get<ServiceLogs>(logs).lines, 80u);

  const Cli hw_clear = parsed({"filter", "hardware", "--clear"});
  const auto& hw = command_as<cmd::Filter>(hw_clear).command;
  ASSERT_TRUE(std::holds_alternative<FilterHardware>(hw));
  const HwArgs& args = std::get<FilterHardware>(hw).args;
  EXPECT_TRUE(args.clear);
  // With only --clear given, mode still takes its default "drop".
  EXPECT_EQ(args.mode, "drop");
  EXPECT_FALSE(args.enable || args.disable || args.len_nz);
  EXPECT_FALSE(args.addr || args.ep || args.type_mask || args.resp_mask || args.stat_mask);

  const Cli cache_config = parsed({"cache", "config"});
  const auto& config = command_as<cmd::Cache>(cache_config).command;
  ASSERT_TRUE(std::holds_alternative<CacheConfig>(config));
  const CacheConfig& c = std::get<CacheConfig>(config);
  EXPECT_FALSE(c.quota || c.segment || c.drop || c.disable || c.enable);

  // No mask given means none at all, which differs from 0; "io 0" is accepted below.
  EXPECT_FALSE(command_as<cmd::Io>(parsed({"io"})).mask);
  EXPECT_FALSE(command_as<cmd::Web>(parsed({"web"})).args.no_open);
  const Cli filter_software = parsed({"filter", "software"});
  const auto& software = command_as<cmd::Filter>(filter_software).command;
  ASSERT_TRUE(std::holds_alternative<FilterSoftware>(software));
  EXPECT_FALSE(std::get<FilterSoftware>(software).expr);
}

// A command line that parses, and a check of what it became.
struct Accepted {
  Args args;
  // Runs on the parsed Cli and holds its own expectations, so each case checks only the fields it
  // set.
  std::function<void(const Cli&)> check;
};

TEST(CliGrammar, ValuesReachTheRecordsConvertedAndAtBothEndsOfTheirRanges) {
  // Several values sit at the edge of their range (limit at UINT64_MAX, addr 127, ep 15, type mask
  // 255, resp mask 0, io channel 0); the refused cases try the value one past each end.
  const Accepted cases[] = {
      {{"records", "--limit", "+5"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Records>(c).args.limit, 5u); }},
      {{"records", "--limit", "18446744073709551615"},
       [](const Cli& c) { EXPECT_EQ(command_as<cmd::Records>(c).args.limit, UINT64_MAX); }},
      {{"records", "--since=0", "--tail", "--events"},
       [](const Cli& c) {
         const RecordsArgs& a = command_as<cmd::Records>(c).args;
         // --since=0 yields a set 0, not an absent value.
         EXPECT_EQ(a.since, std::optional<uint64_t>(0));
         EXPECT_TRUE(a.tail && a.events);
       }},
      {{"records", "--io-before", "2ms", "--io-after", "1ns", "--io-channel", "1", "--io-edge", "up"},
       [](const Cli& c) {
         const RecordsArgs& a = command_as<cmd::Records>(c).args;
         // The test fixes both conversions: 2ms becomes 2000 and 1ns becomes 1.
         EXPECT_EQ(a.io_window.before, std::optional<uint64_t>(2000));
         EXPECT_EQ(a.io_window.after, std::optional<uint64_t>(1));
         EXPECT_EQ(a.io_window.channel, std::optional<uint8_t>(1));
         EXPECT_EQ(a.io_window.edge, std::optional<std::string>("up"));
       }},
      {{"records", "--filter=-addr == 5", "--io-edge", "-"},  // a value may start with a dash
       [](const Cli& c) {
         // A dash-leading value is accepted through "=" or as a lone "-"; "--filter --tail" below
         // is refused, because a separate word that looks like an option is not taken as the
         // value.
         EXPECT_EQ(command_as<cmd::Records>(c).args.filter, std::optional<std::string>("-addr == 5"));
         EXPECT_EQ(command_as<cmd::Records>(c).args.io_window.edge, std::optional<std::string>("-"));
       }},
      {{"export", "--io-channel", "0", "--since-ts", "60000000", "--format", "raw", "--dest", "out.bin", "--no-events"},
       [](const Cli& c) {
         const ExportArgs& a = command_as<cmd::Export>(c).args;
         // Channel 0 is the low end of 0..=1; since_ts is export's own option, and records uses
         // --since instead.
         EXPECT_EQ(a.io_window.channel, std::optional<uint8_t>(0));
         EXPECT_EQ(a.since_ts, std::optional<uint64_t>(60000000));
         EXPECT_EQ(a.format, "raw");
         EXPECT_EQ(a.dest, std::optional<std::string>("out.bin"));
         EXPECT_TRUE(a.no_events);
       }},
      {{"filter", "hardware", "--addr", "127", "--ep", "15", "--type-mask", "255", "--resp-mask", "0", "--mode", "keep",
        "--enable", "--clear", "--len-nz"},
       [](const Cli& c) {
         const HwArgs& a = std::get<FilterHardware>(command_as<cmd::Filter>(c).command).args;
         EXPECT_EQ(a.addr, std::optional<uint8_t>(127));
         EXPECT_EQ(a.ep, std::optional<uint8_t>(15));
         EXPECT_EQ(a.type_mask, std::optional<uint8_t>(255));
         EXPECT_EQ(a.resp_mask, std::optional<uint8_t>(0));
         EXPECT_FALSE(a.stat_mask);
         EXPECT_EQ(a.mode, "keep");
         // --enable, --clear and --len-nz together are accepted; only --enable with --disable
         // conflicts.
         EXPECT_TRUE(a.enable && a.clear && a.len_nz && !a.disable);
       }},
      {{"filter", "software", "addr == 5"},
       [](const Cli& c) {
         EXPECT_EQ(std::get<FilterSoftware>(command_as<cmd::Filter>(c).command).expr, std::optional<std::string>("addr == 5"));
       }},
      {{"cache", "config", "--disable", "--enable", "--quota", "50G", "--drop", "Newest", "--segment", "64M"},
       [](const Cli& c) {
         const CacheConfig& a = std::get<CacheConfig>(command_as<cmd::Cache>(c).command);
         // Unlike the hardware filter, cache config takes --disable and --enable together. Quota,
         // drop and segment stay strings exactly as typed, case included.
         EXPECT_TRUE(a.disable && a.enable);
         EXPECT_EQ(a.quota, std::optional<std::string>("50G"));
         EXPECT_EQ(a.drop, std::optional<std::string>("Newest"));
         EXPECT_EQ(a.segment, std::optional<std::string>("64M"));
       }},
      {{"capture", "start", "--io", "3", "--serial", "ZUB0001", "--speed", "hs", "--no-live-data"},
       [](const Cli& c) {
         const CaptureStart& a = std::get<CaptureStart>(command_as<cmd::Capture>(c).command);
         // 3 is the top of the 0..=3 io range; 4 is refused below.
         EXPECT_EQ(a.io, std::optional<uint8_t>(3));
         EXPECT_EQ(a.serial, std::optional<std::string>("ZUB0001"));
         EXPECT_EQ(a.speed, std::optional<std::string>("hs"));
         EXPECT_TRUE(a.no_live_data);
       }},
      {{"capture", "start", "--io", "0"},
       [](const Cli& c) { EXPECT_EQ(std::get<CaptureStart>(command_as<cmd::Capture>(c).command).io, std::optional<uint8_t>(0)); }},
      {{"capture", "status", "--serial", "S1"},
       [](const Cli& c) {
         EXPECT_EQ(std::get<CaptureStatus>(command_as<cmd::Capture>(c).command).serial, std::optional<std::string>("S1"));
       }},
      {{"capture", "stop"}, [](const Cli& c) { EXPECT_TRUE(std::holds_alternative<CaptureStop>(command_as<cmd::Capture>(c).command)); }},
      {{"status", "--serial", "S2"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Status>(c).serial, std::optional<std::string>("S2")); }},
      {{"speed", "warp"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Speed>(c).speed, "warp"); }},
      {{"io", "3"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Io>(c).mask, std::optional<uint8_t>(3)); }},
      {{"io", "0"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Io>(c).mask, std::optional<uint8_t>(0)); }},
      {{"led", "--red", "255", "--phase", "0", "--green-pattern", "7"},
       [](const Cli& c) {
         const LedArgs& a = command_as<cmd::Led>(c).args;
         // 255 is the top of the red range, and phase 0 is set rather than absent.
         EXPECT_EQ(a.red, 255);
         EXPECT_EQ(a.phase, std::optional<uint8_t>(0));
         EXPECT_EQ(a.green_pattern, 7);
       }},
      {{"probe", "--seconds", "0.5"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Probe>(c).args.seconds, 0.5); }},
      {{"probe", "--seconds", "500"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Probe>(c).args.seconds, 500.0); }},
      {{"probe", "--seconds", "2.5e1"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Probe>(c).args.seconds, 25.0); }},
      {{"recover", "--level", "3"}, [](const Cli& c) { EXPECT_EQ(command_as<cmd::Recover>(c).args.level, 3); }},
      {{"service", "logs", "--lines", "0"},
       [](const Cli& c) { EXPECT_EQ(std::get<ServiceLogs>(command_as<cmd::Service>(c).command).lines, 0u); }},
      {{"firmware", "upgrade", "--serial", "ZUB0001"},
       [](const Cli& c) {
         // serial is a plain string here, not an optional: upgrade refuses a line without it.
         EXPECT_EQ(std::get<FirmwareUpgrade>(command_as<cmd::Firmware>(c).command).serial, "ZUB0001");
       }},
      {{"web", "--no-open"}, [](const Cli& c) { EXPECT_TRUE(command_as<cmd::Web>(c).args.no_open); }},
      {{"version", "--json"},
       [](const Cli& c) {
         // --json after a command with no options of its own still sets the global flag.
         command_as<cmd::Version>(c);
         EXPECT_TRUE(c.json);
       }},
  };
  // parsed already reports any refusal, so each check only looks at fields.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    c.check(parsed(c.args));
  }
}

// A command line the parser refuses, with a piece of the message it must print.
struct Refused {
  Args args;
  // Only a piece of the printed text, matched as a substring.
  const char* message;
};

TEST(CliGrammar, RefusedLinesExitWithTwoAndSayWhy) {
  // A port of -1 is an invalid value, not an unknown option. A trailing --port asks for its value.
  // Repeating --limit, or giving io a second positional, is refused. The same channel check guards
  // both records and export.
  const Refused cases[] = {
      {{"--port", "65536", "list"}, "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"--port", "-1", "list"}, "invalid value '-1' for '--port <PORT>'"},
      {{"list", "--port", "nine"}, "invalid value 'nine' for '--port <PORT>': not a decimal integer"},
      {{"--port", "0x10"}, "invalid value '0x10' for '--port <PORT>': not a decimal integer"},
      {{"--port"}, "a value is required for '--port <PORT>' but none was supplied"},
      {{"status", "--service"}, "unexpected argument '--service' found"},
      {{"records", "--limit", "-1"}, "invalid value '-1' for '--limit <LIMIT>': a negative number is not allowed"},
      {{"records", "--limit", "5k"}, "invalid value '5k' for '--limit <LIMIT>': not a decimal integer"},
      {{"records", "--limit", "18446744073709551616"}, "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large"},
      {{"records", "--io-channel", "2"}, "invalid value '2' for '--io-channel <0|1>': 2 is not in 0..=1"},
      {{"export", "--io-channel", "2"}, "invalid value '2' for '--io-channel <0|1>': 2 is not in 0..=1"},
      {{"records", "--io-before", "2m"},
       "invalid value '2m' for '--io-before <DURATION>': unknown duration suffix `m` (use ns, us, ms or s)"},
      {{"export", "--io-after="}, "invalid value '' for '--io-after <DURATION>': empty duration"},
      {{"filter", "hardware", "--addr", "128"}, "128 is not in 0..=127"},
      {{"filter", "hardware", "--ep", "16"}, "16 is not in 0..=15"},
      {{"filter", "hardware", "--type-mask", "256"}, "256 is not in 0..=255"},
      {{"filter", "hardware", "--enable", "--disable"}, "the argument '--enable' cannot be used with '--disable'"},
      {{"filter", "hardware", "--disable", "--enable"}, "the argument '--enable' cannot be used with '--disable'"},
      {{"speed"}, "the following required arguments were not provided:\n  <SPEED>"},
      {{"io", "4"}, "invalid value '4' for '<MASK>': 4 is not in 0..=3"},
      {{"capture", "start", "--io", "4"}, "4 is not in 0..=3"},
      {{"recover", "--level", "0"}, "0 is not in 1..=3"},
      {{"recover", "--level", "4"}, "4 is not in 1..=3"},
      {{"led", "--red", "256"}, "256 is not in 0..=255"},
      {{"service", "logs", "--lines", "-3"}, "a negative number is not allowed"},
      {{"firmware", "upgrade"}, "the following required arguments were not provided:\n  --serial <SN>"},
      {{"capture", "stop", "--serial", "S1"}, "unexpected argument '--serial' found"},
      {{"probe", "--seconds", "inf"}, "invalid value 'inf' for '--seconds <SECONDS>': not a decimal number"},
      {{"probe", "--seconds", "0x1p3"}, "not a decimal number"},
      {{"web", "--no-open=yes"}, "unexpected value 'yes' for '--no-open' found; no more were expected"},
      {{"records", "--limit", "1", "--limit", "2"}, "the argument '--limit <LIMIT>' cannot be used multiple times"},
      {{"io", "1", "2"}, "unexpected argument '2' found"},
      {{"status", "--filter", "\xFF"}, "unexpected argument '--filter' found"},
      {{"records", "--filter", "\xFF"}, "invalid value '\xEF\xBF\xBD' for '--filter <FILTER>': invalid UTF-8 was detected"},
      {{"records", "-x"}, "unexpected argument '-x' found"},
      {{"export", "--since-ts", "-5"}, "invalid value '-5' for '--since-ts <SINCE_TS>': a negative number is not allowed"},
      {{"records", "--filter", "--tail"}, "a value is required for '--filter <FILTER>' but none was supplied"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse_cli(c.args);
    ASSERT_TRUE(std::holds_alternative<args::ParseExit>(result));
    const args::ParseExit& exit = std::get<args::ParseExit>(result);
    // Every refusal exits with code 2 on standard error.
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_NE(exit.text.find(c.message), std::string::npos) << exit.text;
    // rfind at position 0 is a starts-with test: the text opens with "error: ".
    EXPECT_EQ(exit.text.rfind("error: ", 0), 0u) << exit.text;
    // The usage line follows the error, whatever the cause.
    EXPECT_NE(exit.text.find("Usage: zubra3-cli"), std::string::npos) << exit.text;
  }
}

// Naming a command that needs a subcommand prints its help instead of an error line, yet still
// exits 2 on standard error.
TEST(CliGrammar, CommandsThatNeedASubcommandPrintTheirHelpAndExitTwo) {
  for (const char* name : {"capture", "filter", "cache", "firmware", "service"}) {
    SCOPED_TRACE(name);
    auto result = parse_cli({name});
    ASSERT_TRUE(std::holds_alternative<args::ParseExit>(result));
    const args::ParseExit& exit = std::get<args::ParseExit>(result);
    EXPECT_EQ(exit.code, 2);
    EXPECT_TRUE(exit.to_stderr);
    EXPECT_NE(exit.text.find(std::string("Usage: zubra3-cli ") + name + " [OPTIONS] <COMMAND>"), std::string::npos)
        << exit.text;
    EXPECT_NE(exit.text.find("Commands:"), std::string::npos);
    EXPECT_NE(exit.text.find("--json"), std::string::npos) << "global options are listed in every help";
  }
  // The capture help carries its about text and a subcommand row with aligned padding.
  const args::ParseExit exit = std::get<args::ParseExit>(parse_cli({"capture"}));
  EXPECT_NE(exit.text.find("Start or stop a capture session\n"), std::string::npos);
  EXPECT_NE(exit.text.find("  start   Start capturing\n"), std::string::npos) << exit.text;
}

// A close misspelling of a subcommand or an option, including a single-dash "-json", gets a tip
// naming the nearest one.
TEST(CliGrammar, UnknownNamesSuggestTheClosestOne) {
  const Refused cases[] = {
      {{"sttaus"}, "tip: a similar subcommand exists: 'status'"},
      {{"recrods"}, "tip: a similar subcommand exists: 'records'"},
      {{"cache", "shwo"}, "tip: a similar subcommand exists: 'show'"},
      {{"records", "--limt", "5"}, "tip: a similar argument exists: '--limit'"},
      {{"records", "--jsno"}, "tip: a similar argument exists: '--json'"},
      {{"capture", "start", "--no-live-date"}, "tip: a similar argument exists: '--no-live-data'"},
      {{"records", "-json"}, "tip: a similar argument exists: '--json'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const args::ParseExit exit = std::get<args::ParseExit>(parse_cli(c.args));
    EXPECT_EQ(exit.code, 2);
    EXPECT_NE(exit.text.find(c.message), std::string::npos) << exit.text;
  }
  // A name far from every command gets no tip at all.
  const args::ParseExit far = std::get<args::ParseExit>(parse_cli({"xyzzy"}));
  EXPECT_EQ(far.text.find("tip:"), std::string::npos) << far.text;
  // The search includes the closing quote, as tips quote names, so it matches only a suggestion of
  // --service itself.
  const args::ParseExit hidden = std::get<args::ParseExit>(parse_cli({"--servic"}));
  EXPECT_EQ(hidden.text.find("--service'"), std::string::npos) << "a hidden option is never suggested: " << hidden.text;
}

// --version, -V, -h, --help and help lines exit 0 on standard output.
TEST(CliGrammar, HelpAndVersionAnswerOnStandardOutput) {
  const args::ParseExit version = std::get<args::ParseExit>(parse_cli({"--version"}));
  EXPECT_EQ(version.code, 0);
  EXPECT_FALSE(version.to_stderr);
  // An exact match, trailing newline included, and -V gives the same text.
  EXPECT_EQ(version.text, "zubra3-cli 0.1.0\n");
  EXPECT_EQ(std::get<args::ParseExit>(parse_cli({"-V"})).text, "zubra3-cli 0.1.0\n");

  const args::ParseExit short_help = std::get<args::ParseExit>(parse_cli({"-h"}));
  EXPECT_EQ(short_help.code, 0);
  EXPECT_FALSE(short_help.to_stderr);
  // The short help opens with the one-line about text and never lists the hidden --service.
  EXPECT_EQ(short_help.text.rfind("Zubra \xE2\x80\x94 capture, query and export USB traffic\n", 0), 0u) << short_help.text;
  EXPECT_EQ(short_help.text.find("--service"), std::string::npos);

  const args::ParseExit long_help = std::get<args::ParseExit>(parse_cli({"--help"}));
  // --help opens with the long description instead and keeps its double space between sentences.
  EXPECT_EQ(long_help.text.rfind("Controls the USB capture board through a background service.", 0), 0u);
  EXPECT_NE(long_help.text.find("manage it.  Add --json"), std::string::npos);
  EXPECT_EQ(long_help.text.find("--service"), std::string::npos);

  // Per-command help shows value names, defaults and ranges, and also the global options such as
  // --data-dir.
  const args::ParseExit records = std::get<args::ParseExit>(parse_cli({"records", "--help"}));
  EXPECT_NE(records.text.find("--io-channel <0|1>"), std::string::npos) << records.text;
  EXPECT_NE(records.text.find("[default: 32]"), std::string::npos);
  EXPECT_NE(records.text.find("[range: 0..=1]"), std::string::npos);
  EXPECT_NE(records.text.find("--data-dir <DIR>"), std::string::npos);

  // "help filter hardware" and "filter help hardware" give identical text.
  const args::ParseExit through_command = std::get<args::ParseExit>(parse_cli({"help", "filter", "hardware"}));
  EXPECT_EQ(through_command.code, 0);
  EXPECT_NE(through_command.text.find("Usage: zubra3-cli filter hardware [OPTIONS]"), std::string::npos);
  EXPECT_EQ(std::get<args::ParseExit>(parse_cli({"filter", "help", "hardware"})).text, through_command.text);

  // help on a misspelled name is a refusal with code 2 and a tip, not a help page.
  const args::ParseExit unknown = std::get<args::ParseExit>(parse_cli({"help", "cahce"}));
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.text.find("a similar subcommand exists: 'cache'"), std::string::npos);

  // A subcommand's -V is not the version option.
  EXPECT_EQ(std::get<args::ParseExit>(parse_cli({"list", "-V"})).code, 2);
}

}  // namespace
}  // namespace zub::cli
