// The service role of the real executable: state files and their modes, the port fallback and
// bind failures, the stop request and the stop signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "process/service_process.hpp"

namespace zub::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void expect_no_state_files(const fs::path& data_dir) {
  EXPECT_FALSE(fs::exists(platform::token_path(data_dir)));
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir)));
  EXPECT_FALSE(fs::exists(platform::pid_path(data_dir)));
}

TEST(ServiceHost, PublishesPrivateStateFilesAndStopsOnRequest) {
  const uint16_t preferred = free_port();
  ServiceProcess service(preferred);
  const fs::path& dir = service.data_dir();

  for (const fs::path& folder : {dir, dir / "state", dir / "cache", dir / "logs"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  for (const fs::path& file : {platform::token_path(dir), platform::port_path(dir), platform::pid_path(dir),
                               platform::log_path(dir)}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
  const std::string token = read_text(platform::token_path(dir));
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token.back(), '\n');
  EXPECT_EQ(read_text(platform::port_path(dir)), fmt::format("{}\n", preferred));
  EXPECT_EQ(service.port(), preferred);
  EXPECT_EQ(read_text(platform::pid_path(dir)), fmt::format("{}\n", service.pid()));
  EXPECT_EQ(service.log(), fmt::format("Zubra service listening on 127.0.0.1:{}\n", preferred));
  EXPECT_EQ(service.log().find(token.substr(0, 64)), std::string::npos) << "the token never reaches the log";

  const HttpReply stop = service.call("POST", "/api/service/stop", "not JSON");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, R"({"ok":true,"stopping":true})");
  EXPECT_EQ(service.wait_exit(), 0);
  expect_no_state_files(dir);
  EXPECT_EQ(service.log(), fmt::format("Zubra service listening on 127.0.0.1:{}\n", preferred));
}

TEST(ServiceHost, StopSignalsStopInOrder) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ServiceProcess service;
    ASSERT_EQ(::kill(service.pid(), signal_number), 0);
    EXPECT_EQ(service.wait_exit(), 0);
    expect_no_state_files(service.data_dir());
    EXPECT_EQ(service.log().find("error"), std::string::npos) << service.log();
  }
}

TEST(ServiceHost, BusyPreferredPortFallsBackToAnEphemeralOne) {
  PortHolder busy;
  ServiceProcess service(busy.port());
  EXPECT_NE(service.port(), busy.port());
  EXPECT_EQ(read_text(platform::port_path(service.data_dir())), fmt::format("{}\n", service.port()));
  EXPECT_EQ(service.log(), fmt::format("port {} is busy; falling back to an ephemeral port\n"
                                       "Zubra service listening on 127.0.0.1:{}\n",
                                       busy.port(), service.port()));
  EXPECT_EQ(service.call("GET", "/api/health").status, 200);
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.wait_exit(), 0);
}

// A bind refused for another reason than "address in use" ends the start without a fallback.
TEST(ServiceHost, FailingBindEndsTheStart) {
  TempDir root;
  const std::string line = fmt::format(
      "env ZUB_USB_BACKEND=sim ZUB_DATA_DIR='{}' LD_PRELOAD='{}' ASAN_OPTIONS=verify_asan_link_order=0 '{}' --service "
      ">/dev/null 2>'{}'",
      root.path().string(), ZUB_REFUSE_BIND_PATH, ZUB_CLI_PATH, (root.path() / "stderr").string());
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const fs::path dir = root.path() / "zubra";
  EXPECT_EQ(read_text(platform::log_path(dir)), "error: busy: cannot bind service socket: Permission denied\n");
  EXPECT_EQ(read_text(root.path() / "stderr"), "") << "errors after the log step go to the log";
  EXPECT_TRUE(fs::exists(platform::token_path(dir))) << "a failed start leaves the token it wrote";
  EXPECT_FALSE(fs::exists(platform::port_path(dir)));
}

// A disk that stops answering during a capture (every cache write blocks for ever once the
// marker file exists) holds the service's stop only for the writer's limit.
TEST(ServiceHost, StuckDiskDoesNotHoldTheStop) {
  TempDir root;
  const fs::path sim_config = root.path() / "sim.json";
  const fs::path marker = root.path() / "disk-stuck";
  {
    std::ofstream(sim_config)
        << R"({"boards": [{"serial": "ZUB0001", "logic": "capture", "stream": {"rate": "max"}}]})";
  }
  ServiceProcess service(std::nullopt,
                         {{"ZUB_SIM_CONFIG", sim_config.string()}, {"ZUB_TEST_STUCK_CACHE_WRITE", marker.string()}});
  ASSERT_EQ(service.call("POST", "/api/capture/start", "{}").status, 200);
  { std::ofstream(marker) << "stuck"; }

  const std::string stop = fmt::format("env ZUB_USB_BACKEND=sim '{}' --data-dir '{}' service stop >/dev/null 2>&1",
                                       ZUB_CLI_PATH, service.data_dir().parent_path().string());
  const int status = std::system(stop.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(service.wait_exit_for(std::chrono::seconds(15)), std::optional<int>(0)) << "the service ended";
  EXPECT_NE(service.log().find("cache writer did not finish within 10 s; leaving it with what it still holds\n"),
            std::string::npos)
      << service.log();
}

// Before the log step an error reaches the standard error the process was started with.
TEST(ServiceHost, EngineStartFailureStaysOutOfTheLog) {
  TempDir root;
  const fs::path blocker = root.path() / "file";
  { std::ofstream(blocker) << "x"; }
  const std::string line = fmt::format("env ZUB_USB_BACKEND=sim ZUB_DATA_DIR='{}' '{}' --service >/dev/null 2>'{}'",
                                       blocker.string(), ZUB_CLI_PATH, (root.path() / "stderr").string());
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_text(root.path() / "stderr").rfind("error: config error: create ", 0), 0u)
      << read_text(root.path() / "stderr");
}

}  // namespace
}  // namespace zub::test
