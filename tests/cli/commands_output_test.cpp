// What the commands print from a reply: their own lines, which renderer, JSON always or only
// with --json; and the service commands against a fake launcher.
#include <gtest/gtest.h>

#include "cli/commands_service.hpp"
#include "command_fakes.hpp"
#include "render_support.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

using test::FakeApi;
using test::FakeControl;
using test::lines;
using test::run_command;

// Drives the command-line commands end to end against the fakes and checks what each one prints
// from a canned reply: its own summary lines, the generic key listing, or indented JSON, whether
// always or only with --json. Each case queues replies on a FakeApi, which hands them out in order
// and falls back to {"ok":true} once the queue is empty, so a command that sends an extra request
// still runs. A queued CoreError is thrown at the request, which tests failure paths. The service
// commands go through a FakeControl instead, whose call log shows the launcher steps and their
// order.
struct OutputRow {
  std::vector<std::string> args;
  const char* reply;
  std::string expected;
};

// Each row gets a fresh FakeApi with exactly one reply, and the arguments joined by spaces name
// the row in failure traces; the ASSERT returns from the whole helper, so rows after a failing one
// are not checked.
void expect_outputs(const std::vector<OutputRow>& rows) {
  for (const OutputRow& row : rows) {
    std::string name;
    for (const std::string& arg : row.args) name += arg + " ";
    SCOPED_TRACE(name);
    FakeApi api;
    api.replies.push_back(json::parse(row.reply));
    const auto run = run_command(row.args, api);
    ASSERT_FALSE(run.error.has_value()) << run.error->what();
    EXPECT_EQ(run.out, row.expected);
  }
}

// A reply member of the wrong type or a missing one prints "—" (speed 7, absent serial), a
// negative level prints as 0, and the escape character inside a serial is dropped while the rest
// of the text stays; a null image_error adds no line, and timestamp has no lines of its own, so it
// falls back to the sorted key listing.
TEST(CommandOutput, OwnLinesOfTheBoardCommands) {
  expect_outputs({
      {{"speed", "hs"}, R"({"ok":true,"speed":"hs","register":1})", lines({"speed set to hs"})},
      {{"speed", "hs"}, R"({"ok":true,"speed":7})", lines({"speed set to —"})},
      {{"recover"}, R"({"ok":true,"serial":"ZUB0001","level":2})", lines({"device ZUB0001 recovered (level 2)"})},
      {{"recover"}, R"({"ok":true,"serial":"ZUB0001","level":-1})", lines({"device ZUB0001 recovered (level 0)"})},
      {{"recover"}, R"({"ok":true,"serial":"ZUB\u001b[31m01","level":1})", lines({"device ZUB[31m01 recovered (level 1)"})},
      {{"recover"}, R"({"ok":true})", lines({"device — recovered (level 0)"})},
      {{"firmware", "upgrade", "--serial", "S"}, R"({"ok":true,"before":"a","after":"b"})", lines({"firmware a -> b"})},
      {{"firmware", "upgrade", "--serial", "S"},
       R"({"ok":true,"before":"a","after":"b","message":"固件已升级","image_error":"image failed"})",
       lines({"firmware a -> b", "固件已升级", "hardware image preparation: image failed"})},
      {{"firmware", "upgrade", "--serial", "S"}, R"({"ok":true,"after":"b","image_error":null})",
       lines({"firmware — -> b"})},
      {{"timestamp"}, R"({"ok":true,"timestamp":12,"ticks":{"hi":1}})", lines({"ok: true", "ticks:", "  hi: 1", "timestamp: 12"})},
  });
}

TEST(CommandOutput, JsonAlwaysForStatsConfigLedAndFilterShow) {
  // Keys come in as b then a, yet the expected text lists a first and drops the top-level "ok"
  // while the nested "ok": false survives, so the printer sorts keys, indents by two and removes
  // only the outer status flag.
  const char* reply = R"({"ok":true,"b":1,"a":{"ok":false}})";
  const std::string indented = "{\n  \"a\": {\n    \"ok\": false\n  },\n  \"b\": 1\n}\n";
  // The first four print JSON with no flag; the last two show that --json, placed after the
  // subcommand, forces the same form for a command that otherwise prints its own line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stats"}, {"config"}, {"led"}, {"filter", "show"}, {"stats", "--json"}, {"speed", "hs", "--json"}}) {
    SCOPED_TRACE(args.front());
    FakeApi api;
    api.replies.push_back(json::parse(reply));
    EXPECT_EQ(run_command(args, api).out, indented);
  }
}

TEST(CommandOutput, CaptureLinesComeBeforeTheStatus) {
  const char* status = R"({"ok":true,"device":null,"capture":{"running":true,"serial":"ZUB0001"}})";
  FakeApi start;
  start.replies.push_back(json::parse(status));
  const std::string started = run_command({"capture", "start"}, start).out;
  // rfind(prefix, 0) == 0 is a prefix test: the command's own line must come first, then the
  // status, where a null device reads "not connected".
  EXPECT_EQ(started.rfind("capture started\ndevice: not connected\n", 0), 0u) << started;

  FakeApi stop;
  stop.replies.push_back(json::parse(status));
  EXPECT_EQ(run_command({"capture", "stop"}, stop).out.rfind("capture stopped\n", 0), 0u);

  FakeApi as_json;
  as_json.replies.push_back(json::parse(status));
  // --json given before the subcommand also counts, and the JSON form has no "capture started"
  // line; "capture" sorts before "device", so it opens the object.
  EXPECT_EQ(run_command({"--json", "capture", "start"}, as_json).out.rfind("{\n  \"capture\"", 0), 0u);
}

TEST(CommandOutput, InfoPrintsTheDeviceOnly) {
  const char* status = R"({"ok":true,"device":{"serial":"ZUB0001","bcd_device":"0x1701"},"capture":{}})";
  FakeApi api;
  api.replies.push_back(json::parse(status));
  const auto run = run_command({"info", "--serial", "ZUB0001", "--json"}, api);
  ASSERT_FALSE(run.error.has_value());
  EXPECT_EQ(run.out, "{\n  \"bcd_device\": \"0x1701\",\n  \"serial\": \"ZUB0001\"\n}\n");
  // The serial is checked on the client side, against a single status request with the 30000 ms
  // limit.
  EXPECT_EQ(api.sent_texts(), std::vector<std::string>{"GET /api/status 30000"});

  FakeApi other;
  other.replies.push_back(json::parse(status));
  // A serial that differs from the device's raises NotFound and nothing reaches stdout.
  const auto wrong = run_command({"info", "--serial", "ZUB0002"}, other);
  ASSERT_TRUE(wrong.error.has_value());
  EXPECT_EQ(wrong.error->kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(wrong.out, "");
}

TEST(CommandOutput, DataCommandLines) {
  // A null records count drops its line, a non-integer elapsed_ms (1.5) prints as 0 ms, a missing
  // path prints "—", and gaps adds a line only when it is above 0; the hardware filter prints its
  // own line and then the sorted key listing, where an empty conditions array leaves only its
  // heading.
  expect_outputs({
      {{"export"}, R"({"ok":true,"path":"/x/e.jsonl","records":12,"bytes":900,"elapsed_ms":4})",
       lines({"exported to /x/e.jsonl", "records: 12", "bytes: 900", "elapsed: 4 ms"})},
      {{"export", "--format", "raw"}, R"({"ok":true,"path":"/x/e.zub","records":null,"bytes":64,"elapsed_ms":1.5})",
       lines({"exported to /x/e.zub", "bytes: 64", "elapsed: 0 ms"})},
      {{"export"}, R"({"ok":true})", lines({"exported to —", "bytes: 0", "elapsed: 0 ms"})},
      {{"export"}, R"({"ok":true,"path":"/x/e.jsonl","records":12,"bytes":900,"gaps":0,"elapsed_ms":4})",
       lines({"exported to /x/e.jsonl", "records: 12", "bytes: 900", "elapsed: 4 ms"})},
      {{"export", "--format", "raw"}, R"({"ok":true,"path":"/x/e.zub","records":null,"bytes":64,"gaps":2,"elapsed_ms":1})",
       lines({"exported to /x/e.zub", "bytes: 64", "elapsed: 1 ms", "gaps: 2 (no data was cached there)"})},
      {{"export"}, R"({"ok":true,"path":"/x/e.jsonl","records":1,"bytes":9,"gaps":1,"elapsed_ms":4})",
       lines({"exported to /x/e.jsonl", "records: 1", "bytes: 9", "elapsed: 4 ms", "gaps: 1 (no data was cached there)"})},
      {{"filter", "software", "ep == 1"}, R"({"ok":true,"software_filter":"ep == 1"})",
       lines({"software filter: ep == 1"})},
      {{"filter", "software"}, R"({"ok":true,"software_filter":null})", lines({"software filter cleared"})},
      {{"filter", "hardware"}, R"({"ok":true,"enabled":true,"conditions":[]})",
       lines({"hardware filter programmed", "conditions:", "enabled: true", "ok: true"})},
  });
}

// Every command that changes a setting warns when the service could not save it, with or
// without --json, and prints what it prints otherwise; a reply without the member warns of nothing.
TEST(CommandOutput, ASettingNotSavedIsAWarningOnStandardError) {
  const std::string failure = "cannot write /d/zubra/config.json: No space left on device";
  const std::string warning =
      "warning: not saved: " + failure + "; the setting holds until the service stops\n";
  struct Row {
    std::vector<std::string> args;
    bool shows_the_whole_reply;  // the member shows in it too
  };
  // shows_the_whole_reply marks the commands that print the entire reply, so not_saved shows in
  // stdout as well; the rest must keep stdout identical to the saved run.
  const Row rows[] = {{{"filter", "software", "addr == 3"}, false}, {{"filter", "hardware"}, true},
                      {{"speed", "fs"}, false},                     {{"led", "--mode", "1"}, true},
                      {{"io", "1"}, false},                         {{"cache", "config", "--quota", "2G"}, false},
                      {{"capture", "start"}, false},                {{"speed", "fs", "--json"}, true}};
  for (const Row& row : rows) {
    const std::vector<std::string>& args = row.args;
    std::string name;
    for (const std::string& arg : args) name += arg + " ";
    SCOPED_TRACE(name);
    const auto run_with = [&](const nlohmann::json& extra) {
      FakeApi api;
      // One reply carries both the speed and the cache members, so the same reply serves every row
      // whatever members its command reads.
      nlohmann::json reply = json::parse(R"({"ok":true,"speed":"fs","cache":{"quota_bytes":2147483648,"segment_bytes":67108864,
          "drop_policy":"oldest","enabled":true}})");
      // update() merges not_saved into the top level of the reply, next to ok.
      reply.update(extra);
      // cache config reads the settings first.
      if (args.front() == "cache") api.replies.push_back(reply);
      api.replies.push_back(reply);
      return run_command(args, api);
    };
    const auto saved = run_with(nlohmann::json::object());
    // Both runs use fresh fakes, so comparing their stdout isolates the effect of the not_saved
    // member alone.
    const auto unsaved = run_with(nlohmann::json{{"not_saved", failure}});
    ASSERT_FALSE(unsaved.error.has_value()) << unsaved.error->what();
    // The warning text is exact and goes only to stderr, with the failure reason embedded between
    // the fixed prefix and suffix.
    EXPECT_EQ(unsaved.err, warning);
    EXPECT_EQ(saved.err, "");
    if (row.shows_the_whole_reply) {
      EXPECT_NE(unsaved.out.find(failure), std::string::npos) << unsaved.out;
    } else {
      EXPECT_EQ(unsaved.out, saved.out);
    }
  }
}

TEST(CommandOutput, CacheCommandsPrintTheCacheStatus) {
  const char* cache = R"({"ok":true,"cache":{"bytes":0,"quota_bytes":1048576,"segments":0,"usage_pct":0,
      "segment_bytes":4194304,"dropped_bytes":0,"drop_policy":"oldest","enabled":true}})";
  // Sizes are shown in binary units with one decimal: 1048576 bytes is 1.0 MiB and 4194304 is 4.0
  // MiB.
  const std::string status = lines({"used 0 B / 1.0 MiB · 0 segments · 0%",
                                    "segment size 4.0 MiB · drop policy oldest · enabled true · dropped 0 B"});
  expect_outputs({
      {{"cache", "show"}, cache, status},
      {{"cache", "clear"}, cache, "cache cleared\n" + status},
  });
  // cache config sends two requests, a read of the current settings and then the update, so it
  // needs two replies queued here rather than the one expect_outputs provides.
  FakeApi api;
  api.replies.push_back(json::parse(cache));
  api.replies.push_back(json::parse(cache));
  EXPECT_EQ(run_command({"cache", "config"}, api).out, "cache configuration updated\n" + status);
}

TEST(CommandOutput, RecordsShowEventsWithAnyIoOption) {
  const char* reply = R"({"ok":true,"returned":1,"records":[{"seq":1,"kind":"io","ts_us":5,"levels":[1,0]}],
      "ring":{"count":1,"first_seq":1,"next_seq":2}})";
  // Each run consumes its reply, so the two runs need separate fakes.
  FakeApi hidden;
  hidden.replies.push_back(json::parse(reply));
  FakeApi shown;
  shown.replies.push_back(json::parse(reply));
  const std::string without = run_command({"records"}, hidden).out;
  const std::string with = run_command({"records", "--io-channel", "1"}, shown).out;
  // The whole output is searched, so not even the kind name of the io record may appear when no io
  // option is given.
  EXPECT_EQ(without.find("io"), std::string::npos) << without;
  EXPECT_NE(with.find("io"), std::string::npos) << with;
}

TEST(CommandOutput, FailedRequestPrintsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"capture", "start"}, {"status"}, {"export"}, {"cache", "clear"}, {"stats"}}) {
    SCOPED_TRACE(args.front());
    FakeApi api;
    // The queued error is thrown by the fake at the first request, so each command fails before it
    // prints anything.
    api.replies.push_back(base::CoreError(base::ErrorKind::Busy, "capture is already running"));
    const auto run = run_command(args, api);
    ASSERT_TRUE(run.error.has_value());
    // display() puts the error kind in front of the message, here "busy: ".
    EXPECT_EQ(run.error->display(), "busy: capture is already running");
    EXPECT_EQ(run.out, "");
  }
}

// ---- service commands against a fake launcher.

TEST(ServiceCommands, StartStopRestartStatus) {
  struct Row {
    std::vector<std::string> args;
    std::string expected;
    std::vector<std::string> calls;
  };
  // start runs ensure and then probes health through the endpoint's API, taking pid 42 from the
  // queued reply; restart must stop before ensure, and status only asks the launcher, whose
  // default status_object says not running.
  const std::vector<Row> rows = {
      {{"service", "start"}, lines({"service running on 127.0.0.1:9300 (pid 42)"}), {"ensure"}},
      {{"service", "start", "--json"},
       "{\n  \"health\": {\n    \"ok\": true,\n    \"pid\": 42\n  },\n  \"port\": 9300,\n  \"running\": true\n}\n",
       {"ensure"}},
      {{"service", "stop"}, lines({"service stopped"}), {"stop"}},
      {{"service", "stop", "--json"}, "{\n  \"running\": false\n}\n", {"stop"}},
      {{"service", "restart"}, lines({"service restarted on 127.0.0.1:9300"}), {"stop", "ensure"}},
      {{"service", "restart", "--json"}, "{\n  \"port\": 9300,\n  \"running\": true\n}\n", {"stop", "ensure"}},
      {{"service", "status"}, lines({"service not running"}), {"status"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    // Service commands reach the service only through the control's forwarding API, so this
    // FakeApi must stay untouched.
    FakeApi unused;
    FakeControl control;
    control.port = 9300;
    control.api_replies.replies.push_back(json::parse(R"({"ok":true,"pid":42})"));
    const auto run = run_command(row.args, unused, &control);
    ASSERT_FALSE(run.error.has_value()) << run.error->what();
    EXPECT_EQ(run.out, row.expected);
    EXPECT_EQ(control.calls, row.calls);
  }

  FakeApi unused;
  FakeControl control;
  control.api_replies.replies.push_back(json::parse(R"({"ok":true,"pid":42})"));
  // With stop_error set, stop throws after it records its call, which checks that restart never
  // starts a new service after a failed stop.
  control.stop_error = base::CoreError(base::ErrorKind::Timeout, "service did not stop");
  const auto failed = run_command({"service", "restart"}, unused, &control);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->display(), "timeout: service did not stop");
  EXPECT_EQ(control.calls, std::vector<std::string>{"stop"}) << "nothing is started after a failed stop";
  EXPECT_EQ(failed.out, "");
}

TEST(ServiceCommands, StartFailsWhenTheProbeFails) {
  FakeApi unused;
  FakeControl control;
  // The failing health probe surfaces as the command's error instead of a running line.
  control.api_replies.replies.push_back(base::CoreError(base::ErrorKind::Busy, "cannot reach service at x: y"));
  const auto run = run_command({"service", "start"}, unused, &control);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.out, "");
  // The probe is a single GET /api/health with a 700 ms limit, which is far shorter than the 30000
  // ms of ordinary requests.
  EXPECT_EQ(control.api_replies.sent_texts(), std::vector<std::string>{"GET /api/health 700"});
}

TEST(ServiceCommands, StatusLine) {
  struct Row {
    const char* status;
    std::string line;
  };
  // Uptime prints with one decimal (12.345 gives 12.3s); a missing or non-number pid or uptime
  // prints as 0, and port -1 prints as 0; running must be the boolean true, so the string "true"
  // reads as not running; a held lock replaces the line with its error, or with "no reason given"
  // when there is none.
  const Row rows[] = {
      {R"({"running":true,"port":9231,"health":{"pid":77,"uptime_s":12.345}})",
       "service running on 127.0.0.1:9231 · uptime 12.3s · pid 77"},
      {R"({"running":true,"port":9231,"health":{"pid":77}})", "service running on 127.0.0.1:9231 · uptime 0.0s · pid 77"},
      {R"({"running":true,"port":-1,"health":{"pid":"x","uptime_s":3}})",
       "service running on 127.0.0.1:0 · uptime 3.0s · pid 0"},
      {R"({"running":true,"port":1})", "service running on 127.0.0.1:1 · uptime 0.0s · pid 0"},
      {R"({"running":false,"port":9231,"error":"boom"})", "service not running"},
      {R"({"running":"true"})", "service not running"},
      {R"j({"running":false,"locked":true,"port":9231,"error":"busy: cannot reach service at 127.0.0.1:9231: the port is held by another user's process (uid 65534)"})j",
       "a service holds this data directory's lock but cannot be reached: busy: cannot reach service at "
       "127.0.0.1:9231: the port is held by another user's process (uid 65534)"},
      {R"({"running":false,"locked":true})",
       "a service holds this data directory's lock but cannot be reached: no reason given"},
      {R"({"running":false,"locked":false,"error":"boom"})", "service not running"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(service_status_line(json::parse(row.status)), row.line);
  }
}

TEST(ServiceCommands, LogsPrintTheLastLines) {
  struct Row {
    std::string text;
    std::vector<std::string> args;
    std::string expected;
  };
  std::string ninety;
  for (int i = 1; i <= 90; ++i) ninety += fmt::format("line {}\n", i);
  std::string last80;
  for (int i = 11; i <= 90; ++i) last80 += fmt::format("line {}\n", i);
  const std::vector<Row> rows = {
      {"a\nb\nc\n", {"service", "logs"}, "a\nb\nc\n"},
      {"a\r\nb\r\nc", {"service", "logs", "--json"}, "a\nb\nc\n"},
      {"a\nb\nc\n", {"service", "logs", "--lines", "2"}, "b\nc\n"},
      {"a\nb\n", {"service", "logs", "--lines", "0"}, ""},
      {"a\n\n\nb\n", {"service", "logs", "--lines", "3"}, "\n\nb\n"},
      {"", {"service", "logs"}, ""},
      {ninety, {"service", "logs"}, last80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 12));
    ::zub::test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "logs");
    ::zub::test::write_file(dir.path() / "logs" / "service.log", row.text);
    FakeApi unused;
    FakeControl control;
    const auto run = run_command(row.args, unused, &control, dir.path());
    ASSERT_FALSE(run.error.has_value()) << run.error->what();
    EXPECT_EQ(run.out, row.expected);
    EXPECT_TRUE(control.calls.empty()) << "the service is not contacted";
  }
}

TEST(ServiceCommands, UnreadableLogIsNotFound) {
  ::zub::test::TempDir dir;
  FakeApi unused;
  FakeControl control;
  const std::string log = (dir.path() / "logs" / "service.log").string();
  const auto missing = run_command({"service", "logs"}, unused, &control, dir.path());
  ASSERT_TRUE(missing.error.has_value());
  // A missing log is reported as NotFound, with the full path and the system's reason in the
  // message.
  EXPECT_EQ(missing.error->display(), "not found: cannot read " + log + ": No such file or directory");

  std::filesystem::create_directories(dir.path() / "logs");
  ::zub::test::write_file(dir.path() / "logs" / "service.log", std::string("ok\n\xff\xfe\n"));
  const auto bad = run_command({"service", "logs"}, unused, &control, dir.path());
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->display(), "not found: cannot read " + log + ": stream did not contain valid UTF-8");
  EXPECT_EQ(bad.out, "");
}

TEST(ServiceCommands, WebPrintsTheAddressAndOpensItUnlessTold) {
  FakeApi unused;
  FakeControl control;
  const auto run = run_command({"web", "--json"}, unused, &control);
  // The address is printed as a plain line even with --json, built from the loopback address and
  // the control's port.
  EXPECT_EQ(run.out, "http://127.0.0.1:9231/\n");
  // ensure must come before open, so the service is running before the browser is pointed at it.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"ensure", "open http://127.0.0.1:9231/"}));

  FakeControl quiet;
  quiet.port = 40000;
  // --no-open still prints the address and starts the service, but it records no open call.
  EXPECT_EQ(run_command({"web", "--no-open"}, unused, &quiet).out, "http://127.0.0.1:40000/\n");
  EXPECT_EQ(quiet.calls, std::vector<std::string>{"ensure"});
}

}  // namespace
}  // namespace zub::cli
