// The run sequence with fake actions: what happens in which order, what reaches the
// environment, and which exit code and text each outcome gives.
#include "cli/run.hpp"

#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/core_error.hpp"

namespace zub::cli {
namespace {

using base::CoreError;
using base::ErrorKind;

// Records every action in order; the environment is a map.
class FakeRun {
 public:
  // Each action first appends a line to log_, so steps() shows the order in which run_main calls
  // them; an error preset in check_error_, ensure_error_ or command_error_ is thrown only after
  // that line is logged, so a failing step still shows as the last one.
  FakeRun() {
    // Reads are logged too, but steps() leaves them out, because how often and in what order the
    // data directory is resolved from the environment is not what these tests check.
    actions_.get_env = [this](const char* name) -> std::optional<std::string> {
      log_.push_back(fmt::format("get {}", name));
      const auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Writes go into env_, so later reads and the real resolve_data_dir see the new value: after
    // --data-dir /d sets ZUB_DATA_DIR=/d, the resolved directory logged in later steps is
    // /d/zubra.
    actions_.set_env = [this](const char* name, const std::string& value) {
      log_.push_back(fmt::format("set {}={}", name, value));
      env_[name] = value;
    };
    // The real resolver runs on the lookup it is handed; with an empty env_ it throws, which is
    // how the test without a data directory gets its error line.
    actions_.resolve_data_dir = [this](const platform::EnvLookup& env) {
      log_.push_back("resolve");
      return platform::resolve_data_dir(env);
    };
    actions_.check_data_dir = [this](const platform::EngineOptions& options, const platform::EnvLookup&) {
      log_.push_back(fmt::format("check {}", options.data_dir.string()));
      if (check_error_) throw *check_error_;
    };
    // A fixed path, so that the ensure line can be compared as text.
    actions_.current_exe = [this]() -> std::optional<std::filesystem::path> {
      log_.push_back("exe");
      return std::filesystem::path("/opt/zub/zubra3-cli");
    };
    actions_.serve = [this](const platform::EngineOptions& options, std::optional<uint16_t> port) {
      log_.push_back(fmt::format("serve {} {}", options.data_dir.string(), port ? fmt::format("{}", *port) : "-"));
    };
    // Returns no endpoint, so the command action is handed a null pointer, which the fake command
    // never reads.
    actions_.ensure_service = [this](const platform::EngineOptions& options,
                                     const std::optional<std::filesystem::path>& exe)
        -> std::shared_ptr<const service::ServiceEndpoint> {
      log_.push_back(fmt::format("ensure {} {}", options.data_dir.string(), exe ? exe->string() : "-"));
      if (ensure_error_) throw *ensure_error_;
      return nullptr;
    };
    // Writes "ran" to standard output only when no command error is preset, so a failing command
    // leaves out_ empty.
    actions_.command = [this](const Commands& command, bool json, const platform::EngineOptions& options,
                              const service::ServiceEndpoint*, std::ostream& out, std::ostream&) {
      log_.push_back(fmt::format("command {} json={} {}", command_name(command), json, options.data_dir.string()));
      if (command_error_) throw *command_error_;
      out << "ran\n";
    };
  }

  // Builds the output over the fake's own streams with default text styles; the return value is
  // run_main's exit code.
  int run(std::vector<std::string> args) {
    RunOutput output{out_, err_, args::TextStyle{}, args::TextStyle{}};
    return run_main(args, actions_, output);
  }

  // The log without the environment reads.
  std::vector<std::string> steps() const {
    // rfind(prefix, 0) only matches at position 0, so it is a prefix test: lines starting with
    // "get " are dropped.
    std::vector<std::string> out;
    for (const std::string& line : log_) {
      if (line.rfind("get ", 0) != 0) out.push_back(line);
    }
    return out;
  }

  // These members are public so that a test can preset the environment and the errors before
  // calling run, and read the streams afterwards.
  std::map<std::string, std::string> env_;
  std::optional<CoreError> check_error_;
  std::optional<CoreError> ensure_error_;
  std::optional<CoreError> command_error_;
  std::ostringstream out_;
  std::ostringstream err_;
  RunActions actions_;

 private:
  std::vector<std::string> log_;
};

using Steps = std::vector<std::string>;

// Both options are written to the environment before resolve, data directory first, and the given
// value /d replaces the preset /old.
TEST(Run, OptionsReachTheEnvironmentBeforeTheDataDirectoryIsResolved) {
  FakeRun fake;
  fake.env_["ZUB_DATA_DIR"] = "/old";
  EXPECT_EQ(fake.run({"list", "--port", "0", "--data-dir", "/d"}), 0);
  EXPECT_EQ(fake.steps(), (Steps{"set ZUB_DATA_DIR=/d", "set ZUB_SERVICE_PORT=0", "resolve", "check /d/zubra",
                                 "exe", "ensure /d/zubra /opt/zub/zubra3-cli", "command list json=false /d/zubra"}));
  EXPECT_EQ(fake.out_.str(), "ran\n");
  EXPECT_EQ(fake.err_.str(), "");

  FakeRun port_only;
  port_only.env_["ZUB_DATA_DIR"] = "/base";
  // Only the port is given: "+09300" is stored as 9300, without the sign or the leading zero, and
  // setting it is still the first step.
  EXPECT_EQ(port_only.run({"--port", "+09300", "status"}), 0);
  EXPECT_EQ(port_only.env_["ZUB_SERVICE_PORT"], "9300");
  EXPECT_EQ(port_only.steps().front(), "set ZUB_SERVICE_PORT=9300");
}

// Whether a service is ensured is decided per command; in every row the last step is the command
// named by the first argument.
TEST(Run, DispatchEnsuresAServiceOnlyWhereTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    bool ensures;
  };
  const Case cases[] = {
      {{"version"}, false},        {{"web"}, false},          {{"service", "logs"}, false},
      {{"service", "start"}, false}, {{"service", "status"}, false}, {{"list"}, true},
      {{"status"}, true},          {{"capture", "stop"}, true}, {{"records"}, true},
      {{"export"}, true},          {{"filter", "show"}, true}, {{"cache", "clear"}, true},
      {{"firmware", "upgrade", "--serial", "S"}, true}, {{"config"}, true}, {{"probe"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeRun fake;
    fake.env_["ZUB_DATA_DIR"] = "/base";
    EXPECT_EQ(fake.run(c.args), 0);
    const Steps steps = fake.steps();
    const bool ensured = std::find_if(steps.begin(), steps.end(), [](const std::string& s) {
                           return s.rfind("ensure ", 0) == 0;
                         }) != steps.end();
    EXPECT_EQ(ensured, c.ensures);
    EXPECT_EQ(steps.back().rfind("command " + c.args[0] + " ", 0), 0u) << steps.back();
  }
}

// A data directory that is not the user's own is refused before a service is looked for or
// started and before a command reads its state files or log; version touches none of it.
TEST(Run, EveryCommandButVersionChecksTheDataDirectoryFirst) {
  struct Case {
    std::vector<std::string> args;
    Steps steps;
  };
  // Version expects resolve and then the command, with no check, so the preset check error never
  // stops it and it exits 0.
  const Case cases[] = {
      {{"capture", "start"}, {"resolve", "check /base/zubra"}},
      {{"service", "status"}, {"resolve", "check /base/zubra"}},
      {{"service", "stop"}, {"resolve", "check /base/zubra"}},
      {{"service", "logs"}, {"resolve", "check /base/zubra"}},
      {{"web", "--no-open"}, {"resolve", "check /base/zubra"}},
      {{"version"}, {"resolve", "command version json=false /base/zubra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FakeRun fake;
    fake.env_["ZUB_DATA_DIR"] = "/base";
    // The error is shown as "error: " followed by the kind ("config error") and the message, on
    // standard error, and the exit code is 1.
    fake.check_error_ = CoreError(ErrorKind::Config, "folder /base/zubra is another user's");
    const bool version = c.args[0] == "version";
    EXPECT_EQ(fake.run(c.args), version ? 0 : 1);
    EXPECT_EQ(fake.steps(), c.steps);
    EXPECT_EQ(fake.err_.str(), version ? "" : "error: config error: folder /base/zubra is another user's\n");
  }
}

// In the service role, resolve is followed only by serve with the given port: there is no check,
// no ensure and no command, and --json and list are ignored.
TEST(Run, ServiceRoleIgnoresTheCommandAndJson) {
  FakeRun fake;
  fake.env_["ZUB_DATA_DIR"] = "/base";
  EXPECT_EQ(fake.run({"--service", "--json", "--port", "9400", "list"}), 0);
  EXPECT_EQ(fake.steps(), (Steps{"set ZUB_SERVICE_PORT=9400", "resolve", "serve /base/zubra 9400"}));
  EXPECT_EQ(fake.out_.str(), "");
}

// With --json but no command, the short help is printed; only resolve runs, and the output ends
// with an empty line.
TEST(Run, NoCommandPrintsTheShortHelpAndAnEmptyLine) {
  FakeRun fake;
  fake.env_["ZUB_DATA_DIR"] = "/base";
  EXPECT_EQ(fake.run({"--json"}), 0);
  const std::string out = fake.out_.str();
  EXPECT_EQ(out.rfind("Zubra \xE2\x80\x94 capture", 0), 0u) << out;
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  EXPECT_EQ(fake.steps(), (Steps{"resolve"}));
}

TEST(Run, WithoutADataDirectoryEvenVersionFailsButHelpAnswers) {
  // An empty vector runs with no command at all, the same path as in the test above, which here
  // fails at resolve just as version does.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    FakeRun fake;  // an empty environment: no ZUB_DATA_DIR, LOCALAPPDATA, APPDATA, XDG_DATA_HOME, HOME
    EXPECT_EQ(fake.run(args), 1);
    EXPECT_EQ(fake.err_.str(), "error: config error: cannot determine a data directory; set ZUB_DATA_DIR\n");
    EXPECT_EQ(fake.out_.str(), "");
  }
  FakeRun help;
  // --help answers before anything is resolved, so it needs no data directory and logs no step.
  EXPECT_EQ(help.run({"--help"}), 0);
  EXPECT_NE(help.out_.str().find("Usage: zubra3-cli"), std::string::npos);
  EXPECT_EQ(help.steps(), Steps{});
}

TEST(Run, ParseErrorsExitTwoBeforeTheEnvironmentChanges) {
  FakeRun fake;
  // 70000 is rejected as a port value while parsing, so nothing is set, env_ stays empty and the
  // exit code is 2.
  EXPECT_EQ(fake.run({"--data-dir", "/d", "--port", "70000", "list"}), 2);
  EXPECT_EQ(fake.steps(), Steps{});
  EXPECT_TRUE(fake.env_.empty());
  EXPECT_EQ(fake.err_.str().rfind("error: invalid value '70000' for '--port <PORT>'", 0), 0u) << fake.err_.str();
  EXPECT_EQ(fake.out_.str(), "");

  FakeRun needs_sub;
  // cache without a subcommand fails parsing and prints the cache usage.
  EXPECT_EQ(needs_sub.run({"cache", "--data-dir", "/d"}), 2);
  EXPECT_EQ(needs_sub.steps(), Steps{});
  EXPECT_NE(needs_sub.err_.str().find("Usage: zubra3-cli cache [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST(Run, FailuresPrintErrorLinesOnStandardErrorOnly) {
  FakeRun ensure_fails;
  ensure_fails.env_["ZUB_DATA_DIR"] = "/base";
  ensure_fails.ensure_error_ = CoreError(ErrorKind::Timeout, "service did not start");
  // --json does not change the error's form: the failure still goes to standard error as one text
  // line, and standard output stays empty.
  EXPECT_EQ(ensure_fails.run({"--json", "status"}), 1);
  EXPECT_EQ(ensure_fails.err_.str(), "error: timeout: service did not start\n");
  EXPECT_EQ(ensure_fails.out_.str(), "");
  EXPECT_EQ(ensure_fails.steps().back().rfind("ensure ", 0), 0u) << "the action never ran";

  FakeRun command_fails;
  command_fails.env_["ZUB_DATA_DIR"] = "/base";
  command_fails.command_error_ = CoreError(ErrorKind::NotFound, "no capture board found");
  EXPECT_EQ(command_fails.run({"status"}), 1);
  EXPECT_EQ(command_fails.err_.str(), "error: not found: no capture board found\n");
}

// The default service role and launcher start real processes: tests/process covers them.
TEST(Run, DefaultActionsRunTheLocalCommands) {
  // The default actions are copied and only the environment is swapped for a map, so the real
  // process environment is neither read nor changed.
  const RunActions defaults = default_actions();
  RunActions actions = defaults;
  std::map<std::string, std::string> env{{"ZUB_DATA_DIR", "/base"}};
  actions.get_env = [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  actions.set_env = [&env](const char* name, const std::string& value) { env[name] = value; };

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // service logs reads /base/zubra/logs/service.log directly; that file does not exist, so the
  // command fails with not found and exit code 1.
  const Case cases[] = {
      {{"version"}, 0,
       "zubra3-cli 0.1.0 (Zubra)\ncontrol protocol: 1\nexpected images: capture 2, device 1\n"
       "supported hardware: bcdDevice 0x17xx\nbundled MCU firmware: 2026.11.24.234\n",
       ""},
      {{"--json", "version"}, 0,
       "{\n  \"capture_image\": 2,\n  \"control_protocol\": 1,\n  \"device_image\": 1,\n  \"mcu_firmware\": "
       "\"2026.11.24.234\",\n  \"name\": \"zubra3-cli\",\n  \"product\": \"Zubra\",\n  \"supported_bcd_device\": "
       "\"0x17xx\",\n  \"version\": \"0.1.0\"\n}\n",
       ""},
      // Read locally, never through a service.
      {{"service", "logs"}, 1, "",
       "error: not found: cannot read /base/zubra/logs/service.log: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::ostringstream out, err;
    RunOutput output{out, err, args::TextStyle{}, args::TextStyle{}};
    EXPECT_EQ(run_main(c.args, actions, output), c.code);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace zub::cli
