// The command line against state files that no longer name the service: those of a service that
// was killed, whose port another user took next, and a token or port file overwritten under a
// running service.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_process.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "process/service_process.hpp"
#include "support/foreign_listener.hpp"

namespace zub::process_test {
namespace {

namespace fs = std::filesystem;

using test::lock_held;

// The lock goes with its holder's process, which the kernel ends a moment after the signal.
bool await_lock_free(const fs::path& data_dir) {
  return test::poll_until([&] { return !lock_held(data_dir); }, std::chrono::seconds(10));
}

int service_pid(const Cli& cli) { return std::atoi(slurp(platform::pid_path(cli.data_dir())).c_str()); }

// A service killed without cleaning up leaves its port and token files; another user's process
// listens on that port next. It is sent nothing: while a service holds the lock (one starting
// up, before it replaces the files) the command line sees whose the listener is, and once no
// service holds it the files are not used at all and a new service is started.
TEST(StaleStateFiles, AnotherUsersListenerOnTheDeadServicesPortGetsNothing) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  Cli cli;
  ASSERT_EQ(cli.run({"service", "start"}).code, 0);
  const fs::path dir = cli.data_dir();
  const auto published = static_cast<uint16_t>(std::stoul(slurp(platform::port_path(dir))));
  ::kill(service_pid(cli), SIGKILL);
  ASSERT_TRUE(await_lock_free(dir));
  test::ForeignListener squatter(published);
  ASSERT_TRUE(squatter.listening()) << squatter.error();

  {
    platform::FileLock starting(platform::lock_path(dir));
    ASSERT_TRUE(starting.try_lock());
    const Outcome status = cli.run({"--json", "service", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out),
              nlohmann::json({{"error", fmt::format("busy: cannot reach service at 127.0.0.1:{}: the port is held by "
                                                    "another user's process (uid {})",
                                                    published, test::ForeignListener::kNobody)},
                              {"locked", true},
                              {"port", published},
                              {"running", false}}));
  }

  const Outcome stop = cli.run({"capture", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_NE(slurp(platform::port_path(dir)), fmt::format("{}\n", published)) << "a new service took another port";
  const auto status = nlohmann::json::parse(cli.run({"--json", "service", "status"}).out);
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("health").at("pid"), service_pid(cli));

  const auto tally = squatter.finish();
  ASSERT_TRUE(tally) << "the listener did not say what it received";
  EXPECT_EQ(tally->connections, 1) << "only the status while the lock was held looked at it";
  EXPECT_EQ(tally->bytes, 0u);
}

// A token file overwritten with another well-formed token, or a port file naming a port where
// nothing listens: the stop request is refused or goes nowhere, yet the service is stopped
// through the process its pid file names, which holds the lock.
TEST(StaleStateFiles, ServiceStopStopsAServiceItsStateFilesNoLongerReach) {
  struct Case {
    const char* name;
    fs::path (*file)(const fs::path&);
    std::string value;
  };
  const Case cases[] = {
      {"another token of the same length", platform::token_path, std::string(64, 'e')},
      {"a port where nothing listens", platform::port_path, std::to_string(free_port())},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Cli cli;
    ASSERT_EQ(cli.run({"service", "start"}).code, 0);
    platform::write_state_file(row.file(cli.data_dir()), row.value);
    const Outcome stop = cli.run({"service", "stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "service stopped\n");
    EXPECT_FALSE(lock_held(cli.data_dir())) << "the service runs on";
  }
}

}  // namespace
}  // namespace zub::process_test
