// Every command of the real executable against a service on the simulated board, in text and
// in --json form; the errors; cache config's read before its write; the service's life.
#include <unistd.h>  // usleep

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.hpp"

namespace zub::process_test {
namespace {

// Joins the arguments with single spaces for traces and failure messages; an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Matches a whole line exactly; a line that only contains the wanted text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// rfind with position 0 can only match at the start, so this is a starts-with test; an empty
// prefix matches any line.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// One service for the suite: started by the first command, stopped at the end.
class CommandsTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's tests, so all of them share one Cli and one service, and
  // settings one test changes (filters, cache config, IO mask) are still in place for the next.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<Cli>();
    const Outcome started = cli_->run({"service", "start"});
    ASSERT_EQ(started.code, 0) << started.err;
  }
  static void TearDownTestSuite() { cli_.reset(); }

  // Uses non-fatal checks, so a failing command is reported with its arguments and stderr while
  // the caller still gets the outcome and a table loop goes on to its other rows.
  static Outcome ok(const std::vector<std::string>& args) {
    const Outcome outcome = cli_->run(args);
    EXPECT_EQ(outcome.code, 0) << joined(args) << "\n" << outcome.err;
    EXPECT_EQ(outcome.err, "") << joined(args);
    return outcome;
  }

  // A capture that has put at least five records into the live ring, then stopped. The board is
  // another process: its stream can only be polled, in short steps, for a bounded time.
  static void capture_some_records() {
    ok({"capture", "start"});
    // At most 200 polls 50 ms apart, about ten seconds; if fewer than five records arrive in that
    // time the capture is still stopped, and rows expecting "5 shown" fail instead.
    for (int attempt = 0; attempt < 200; ++attempt) {
      // Parsing throws if the output is not JSON; ok() has already recorded a failure for a
      // non-zero exit.
      const auto page = nlohmann::json::parse(ok({"--json", "records", "--limit", "5"}).out);
      if (page.value("returned", 0) >= 5) break;
      ::usleep(50'000);
    }
    ok({"capture", "stop"});
  }

  static std::unique_ptr<Cli> cli_;
};

// The static member needs this definition outside the class.
std::unique_ptr<Cli> CommandsTest::cli_;

// A command and lines its text output must hold: exact lines, and lines starting so.
struct TextRow {
  // The command-line arguments, without the --json flag.
  std::vector<std::string> args;
  // Lines that must appear exactly as written.
  std::vector<std::string> lines;
  // Starts of lines that must appear.
  std::vector<std::string> prefixes;
};

TEST_F(CommandsTest, EveryCommandInTextForm) {
  const std::string port = std::to_string(cli_->port());
  // The capture runs and stops first, so records, export and counters have data and status reports
  // the capture as stopped.
  capture_some_records();
  // The rows run in order against the shared service, and some rely on the one before: the
  // software filter is set and then cleared, io 3 is read back by a bare io, and the 2G quota is
  // what the cache clear row shows as 2.0 GiB.
  const std::vector<TextRow> rows = {
      {{"version"}, {"zubra3-cli 0.1.0 (Zubra)", "bundled MCU firmware: 2026.11.24.234"}, {}},
      {{"list"}, {}, {"ZUB0001"}},
      {{"status"}, {"device: ZUB0001", "capture: stopped"}, {"ring: "}},
      {{"status", "--serial", "ZUB0001"}, {"device: ZUB0001"}, {}},
      {{"info"}, {"device"}, {}},
      {{"info", "--serial", "ZUB0001"}, {"device"}, {}},
      {{"capture", "status"}, {"capture: stopped"}, {}},
      {{"records", "--limit", "5"}, {}, {"5 shown · ring "}},
      {{"records", "--events", "--limit", "3"}, {}, {"3 shown · ring "}},
      {{"stats"}, {"{"}, {}},
      {{"config"}, {"{"}, {}},
      {{"counters"}, {}, {"packets ", "capture packets "}},
      {{"timestamp"}, {}, {}},
      {{"export"}, {}, {"exported to ", "records: ", "bytes: ", "elapsed: "}},
      {{"export", "--format", "raw"}, {}, {"exported to ", "bytes: ", "elapsed: "}},
      {{"filter", "show"}, {"{"}, {}},
      {{"filter", "software", "ep == 1"}, {"software filter: ep == 1"}, {}},
      {{"filter", "software"}, {"software filter cleared"}, {}},
      {{"filter", "hardware", "--addr", "3"}, {"hardware filter programmed"}, {}},
      {{"filter", "hardware", "--clear"}, {"hardware filter programmed"}, {}},
      {{"speed", "fs"}, {}, {"speed set to "}},
      {{"speed", "auto"}, {}, {"speed set to "}},
      {{"led", "--mode", "1"}, {"{"}, {}},
      {{"io", "3"}, {"IO edge events: IO0+IO1 (3)"}, {}},
      {{"io"}, {"IO edge events: IO0+IO1 (3)"}, {}},
      {{"io", "0"}, {"IO edge events: disabled"}, {}},
      {{"probe", "--seconds", "1"}, {}, {"verdict: ", "hardware bytes "}},
      {{"cache", "show"}, {}, {"used ", "segment size "}},
      {{"cache", "config", "--quota", "2G"}, {"cache configuration updated"}, {"used "}},
      {{"cache", "clear"}, {"cache cleared"}, {"used 0 B / 2.0 GiB"}},
      {{"firmware", "upgrade", "--serial", "ZUB0001"}, {}, {"firmware "}},
      {{"recover", "--serial", "ZUB0001"}, {"device ZUB0001 recovered (level 1)"}, {}},
      {{"capture", "start", "--no-live-data"}, {"capture started"}, {"capture: running on ZUB0001"}},
      {{"capture", "stop"}, {"capture stopped", "capture: stopped"}, {}},
      {{"web", "--no-open"}, {"http://127.0.0.1:" + port + "/"}, {}},
      {{"service", "status"}, {}, {"service running on 127.0.0.1:" + port + " · uptime "}},
      {{"service", "logs", "--lines", "3"}, {}, {}},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(joined(row.args));
    const Outcome outcome = ok(row.args);
    const std::vector<std::string> lines = split_lines(outcome.out);
    // Every command must print something; rows with no lines or prefixes, such as timestamp, are
    // checked only for that.
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : row.lines) EXPECT_TRUE(has_line(lines, line)) << line << "\n" << outcome.out;
    for (const std::string& prefix : row.prefixes) {
      EXPECT_TRUE(has_line_starting(lines, prefix)) << prefix << "\n" << outcome.out;
    }
  }
}

// A command and the top-level keys of its JSON output.
struct JsonRow {
  std::vector<std::string> args;
  std::vector<std::string> keys;
};

TEST_F(CommandsTest, EveryCommandInJsonForm) {
  // A fresh capture so records and export have data whatever ran before in the suite.
  capture_some_records();
  const std::vector<JsonRow> rows = {
      {{"version"}, {"capture_image", "mcu_firmware", "version"}},
      {{"list"}, {"devices", "count", "open"}},
      {{"status"}, {"device", "capture", "cache", "ring", "config", "maintenance"}},
      {{"info"}, {"serial", "summary", "firmware"}},
      {{"capture", "status", "--serial", "ZUB0001"}, {"device", "capture"}},
      {{"records", "--limit", "2"}, {"returned", "truncated", "limit", "records", "ring"}},
      {{"stats"}, {}},
      {{"config"}, {"config", "expected"}},
      {{"counters"}, {"hardware", "parser", "running"}},
      {{"timestamp"}, {}},
      {{"export"}, {"path", "format", "records", "bytes", "elapsed_ms"}},
      {{"filter", "show"}, {"config", "expected"}},
      {{"filter", "software", "ep == 1"}, {"software_filter"}},
      {{"filter", "software"}, {"software_filter"}},
      {{"filter", "hardware", "--clear"}, {}},
      {{"speed", "auto"}, {"speed", "register"}},
      {{"led"}, {}},
      {{"io"}, {"io_mask", "levels"}},
      {{"io", "1"}, {"io_mask"}},
      {{"io", "0"}, {"io_mask"}},
      {{"probe", "--seconds", "1"}, {"verdict", "mbps", "checks"}},
      {{"cache", "show"}, {"cache", "ring"}},
      {{"cache", "config"}, {"cache", "ring"}},
      {{"cache", "clear"}, {"cache", "ring"}},
      {{"recover"}, {"serial", "level"}},
      {{"capture", "start"}, {"device", "capture"}},
      {{"capture", "stop"}, {"device", "capture"}},
      {{"service", "start"}, {"health", "port", "running"}},
      {{"service", "status"}, {"health", "port", "running"}},
  };
  for (const JsonRow& row : rows) {
    // The --json flag goes before the command.
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(joined(args));
    const Outcome outcome = ok(args);
    nlohmann::json value;
    ASSERT_NO_THROW(value = nlohmann::json::parse(outcome.out)) << outcome.out;
    ASSERT_TRUE(value.is_object()) << outcome.out;
    EXPECT_FALSE(value.contains("ok")) << "the envelope's ok is left out";
    // Rows with an empty key list are only checked for being a JSON object.
    for (const std::string& key : row.keys) EXPECT_TRUE(value.contains(key)) << key << "\n" << outcome.out;
    // Output must end with a newline.
    EXPECT_EQ(outcome.out.back(), '\n');
  }
  // Only the address, --json or not.
  EXPECT_EQ(ok({"--json", "web", "--no-open"}).out, fmt::format("http://127.0.0.1:{}/\n", cli_->port()));
}

// Local refusals and the service's error replies: one "error: " line, exit 1, nothing printed.
TEST_F(CommandsTest, ErrorsGoToStandardErrorWithExitCodeOne) {
  struct Row {
    std::vector<std::string> args;
    // The ellipsis marks rows whose tail depends on the parser's message.
    std::string err;  // the whole line, or its start when it ends in "…"
  };
  const std::vector<Row> rows = {
      {{"info", "--serial", "NOPE"}, "error: not found: service has device ZUB0001 open, not NOPE; run `zubra3-cli list`"},
      {{"speed", "warp"}, "error: config error: unknown speed `warp` (use auto, hs, fs, ls or fs_pre)"},
      {{"filter", "hardware", "--resp-mask", "200"}, "error: config error: response mask is 7 bits"},
      {{"filter", "hardware", "--mode", "Keeps"}, "error: config error: unknown filter mode `keeps` (use drop or keep)"},
      {{"filter", "software", "ep =="}, "error: config error: software filter: …"},
      {{"records", "--filter", "(("}, "error: config error: software filter: …"},
      {{"cache", "config", "--drop", "Latest"}, "error: config error: unknown drop policy `latest` (use oldest or newest)"},
      {{"cache", "config", "--quota", "1K"}, "error: config error: cache quota must be at least 1 MiB"},
      {{"export", "--format", "xml"}, "error: config error: unknown export format `xml` (use raw or jsonl)"},
  };
  for (const Row& row : rows) {
    // Each row runs twice: errors must be the same plain stderr line with or without --json, with
    // stdout empty.
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = row.args;
      if (as_json) args.insert(args.begin(), "--json");
      SCOPED_TRACE(joined(args));
      const Outcome outcome = cli_->run(args);
      EXPECT_EQ(outcome.code, 1);
      EXPECT_EQ(outcome.out, "");
      // The ellipsis is a multi-byte UTF-8 string, so its byte size is used to cut it off the
      // expected text.
      const std::string ellipsis = "…";
      if (row.err.size() >= ellipsis.size() && row.err.ends_with(ellipsis)) {
        const std::string start = row.err.substr(0, row.err.size() - ellipsis.size());
        EXPECT_EQ(outcome.err.rfind(start, 0), 0u) << outcome.err;
        // Exactly one newline means the error is a single line.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      } else {
        // Without an ellipsis the whole line plus its newline must match.
        EXPECT_EQ(outcome.err, row.err + "\n");
      }
    }
  }
}

// cache config reads the current settings first: what one call changed, the next keeps.
TEST_F(CommandsTest, CacheConfigSendsBackWhatItReadChanged) {
  // Reads the current cache settings through the JSON form of cache show.
  auto cache = [] { return nlohmann::json::parse(ok({"--json", "cache", "show"}).out).at("cache"); };
  ok({"cache", "config", "--quota", "3G", "--segment", "8M", "--drop", "oldest", "--enable"});
  // This call sets only the drop policy, given in upper case; quota, segment size and enabled must
  // keep the values the previous call set.
  ok({"cache", "config", "--drop", "NEWEST"});
  nlohmann::json now = cache();
  // 3G is 3 × 1073741824 = 3221225472 bytes and 8M is 8 × 1048576 = 8388608 bytes.
  EXPECT_EQ(now.at("quota_bytes"), 3221225472u);
  EXPECT_EQ(now.at("segment_bytes"), 8388608u);
  EXPECT_EQ(now.at("drop_policy"), "newest");
  EXPECT_EQ(now.at("enabled"), true);

  // A local refusal after the read leaves the settings as they were.
  EXPECT_EQ(cli_->run({"cache", "config", "--quota", "1G", "--drop", "Latest"}).code, 1);
  // The whole settings object is compared, not just the quota.
  EXPECT_EQ(cache(), now);

  const Outcome disabled = ok({"cache", "config", "--disable"});
  // The text form still shows the 8 MiB segment and the newest policy set above, with only enabled
  // changed.
  EXPECT_TRUE(has_line_starting(split_lines(disabled.out), "segment size 8.0 MiB · drop policy newest · enabled false"))
      << disabled.out;
  // With both --disable and --enable given, the test expects the cache to end up enabled.
  ok({"cache", "config", "--disable", "--enable", "--drop", "oldest"});
  EXPECT_EQ(cache().at("enabled"), true);
}

// A board fresh from its own flash holds the device image: the first status names it and says
// that capture start loads the capture image, which it does.
TEST(FreshBoard, FirstStatusShowsTheImageTheBoardPoweredOnWith) {
  // A Cli of its own, not the suite's shared one, so the board has not yet been given the capture
  // image.
  Cli cli;
  const std::string device_image_error =
      "version error: a different hardware image is loaded; start capture to load the bundled capture image "
      "automatically";
  const Outcome first = cli.run({"status"});
  ASSERT_EQ(first.code, 0) << first.err;
  const std::vector<std::string> lines = split_lines(first.out);
  EXPECT_TRUE(has_line(lines, "  image: device")) << first.out;
  EXPECT_TRUE(has_line(lines, "  firmware error: " + device_image_error)) << first.out;
  // The device image must be reported as a different image, not as a failed identity check.
  EXPECT_EQ(first.out.find("identity check failed"), std::string::npos) << first.out;

  const auto device = nlohmann::json::parse(cli.run({"--json", "status"}).out).at("device");
  EXPECT_EQ(device.at("identity").at("firmware"), "device");
  EXPECT_EQ(device.at("identity").at("device_version"), 1);
  EXPECT_EQ(device.at("identity").at("board_ok"), true);
  EXPECT_EQ(device.at("firmware_error"), device_image_error);

  // Starting the capture loads the capture image; after the stop, status must name it and report
  // no firmware error.
  ASSERT_EQ(cli.run({"capture", "start"}).code, 0);
  ASSERT_EQ(cli.run({"capture", "stop"}).code, 0);
  const Outcome after = cli.run({"status"});
  EXPECT_TRUE(has_line(split_lines(after.out), "  image: capture")) << after.out;
  EXPECT_EQ(after.out.find("firmware error"), std::string::npos) << after.out;
}

// start, status, restart, logs and stop, each with its own data directory's service.
TEST(ServiceCommands, StartStatusRestartLogsStop) {
  Cli cli;
  const std::string port = std::to_string(cli.port());
  // Reads the pid the service wrote; atoi gives 0 if the file holds no number.
  auto pid_file = [&] { return std::atoi(slurp(cli.data_dir() / "state" / "service.pid").c_str()); };

  // Before any start the status says not running, and a stop still succeeds with exit code 0.
  EXPECT_EQ(cli.run({"service", "status"}).out, "service not running\n");
  EXPECT_EQ(cli.run({"--json", "service", "status"}).out, "{\n  \"running\": false\n}\n");
  const Outcome idle_stop = cli.run({"service", "stop"});
  EXPECT_EQ(idle_stop.code, 0);
  EXPECT_EQ(idle_stop.out, "service stopped\n");
  // No service has run yet, so there is no log file and logs must fail with a not-found error
  // naming its path.
  const Outcome no_log = cli.run({"service", "logs"});
  EXPECT_EQ(no_log.code, 1);
  EXPECT_EQ(no_log.err.rfind("error: not found: cannot read " + (cli.data_dir() / "logs" / "service.log").string(), 0), 0u)
      << no_log.err;

  const Outcome started = cli.run({"service", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  const int pid = pid_file();
  EXPECT_EQ(started.out, fmt::format("service running on 127.0.0.1:{} (pid {})\n", port, pid));
  // A second start with the service already running must print the same line, so the same pid.
  EXPECT_EQ(cli.run({"service", "start"}).out, started.out) << "a running service is reused";

  const Outcome status = cli.run({"service", "status"});
  EXPECT_EQ(status.out.rfind("service running on 127.0.0.1:" + port + " · uptime ", 0), 0u) << status.out;
  // The status line ends with the uptime in seconds and the pid.
  EXPECT_TRUE(status.out.ends_with(fmt::format("s · pid {}\n", pid))) << status.out;
  const auto status_json = nlohmann::json::parse(cli.run({"--json", "service", "status"}).out);
  EXPECT_EQ(status_json.at("running"), true);
  EXPECT_EQ(status_json.at("port"), cli.port());
  EXPECT_EQ(status_json.at("health").at("pid"), pid);

  const Outcome restarted = cli.run({"service", "restart"});
  ASSERT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_EQ(restarted.out, "service restarted on 127.0.0.1:" + port + "\n");
  // A restart runs a new process, so the pid file must hold a different pid.
  EXPECT_NE(pid_file(), pid);
  const auto restarted_json = nlohmann::json::parse(cli.run({"--json", "service", "restart"}).out);
  // The JSON reply to restart holds exactly the port and running, nothing more.
  EXPECT_EQ(restarted_json, (nlohmann::json{{"port", cli.port()}, {"running", true}}));

  const Outcome logs = cli.run({"service", "logs"});
  EXPECT_EQ(logs.code, 0);
  // The prefix test with an empty prefix only proves there is some output; the real check is the
  // listening line in the log.
  EXPECT_TRUE(has_line_starting(split_lines(logs.out), "") && logs.out.find("service listening on") != std::string::npos)
      << logs.out;
  EXPECT_EQ(split_lines(cli.run({"--json", "service", "logs", "--lines", "1"}).out).size(), 1u);
  EXPECT_EQ(cli.run({"service", "logs", "--lines", "0"}).out, "");

  const Outcome stopped = cli.run({"--json", "service", "stop"});
  EXPECT_EQ(stopped.code, 0);
  // The JSON form of stop reports running false, like status does for a service that is not
  // running.
  EXPECT_EQ(stopped.out, "{\n  \"running\": false\n}\n");
  EXPECT_EQ(cli.run({"service", "status"}).out, "service not running\n");
}

}  // namespace
}  // namespace zub::process_test
