// The service role of the real executable: state files and their modes, one service per data
// directory, the port fallback and bind failures, the stop request and the stop signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture/engine_handle.hpp"
#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "process/service_process.hpp"
#include "service/client.hpp"
#include "service/launcher.hpp"
#include "support/scoped_env.hpp"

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

// A state file rewritten by someone else while the service ran is not the service's to remove.
TEST(ServiceHost, StopRemovesOnlyTheStateFilesItWrote) {
  ServiceProcess service;
  const fs::path& dir = service.data_dir();
  const std::string other_token(64, 'b');
  platform::write_state_file(platform::token_path(dir), other_token);
  EXPECT_EQ(service.call("POST", "/api/service/stop").status, 200);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(read_text(platform::token_path(dir)), other_token + "\n");
  EXPECT_FALSE(fs::exists(platform::port_path(dir)));
  EXPECT_FALSE(fs::exists(platform::pid_path(dir)));
}

// A second service on the same data directory leaves at once instead of waiting to take over:
// one that waited would run on after the first's stop, a service nobody asked for.
TEST(ServiceHost, SecondServiceLeavesAtOnce) {
  ServiceProcess first;
  const fs::path& dir = first.data_dir();
  ServiceChild second(dir.parent_path(), free_port(), dir.parent_path() / "second.stderr");
  EXPECT_EQ(second.wait_exit_for(std::chrono::seconds(5)), std::optional<int>(1)) << "the second waits on";
  EXPECT_EQ(read_text(dir.parent_path() / "second.stderr"),
            "error: busy: another service is running on this data directory\n");
  EXPECT_EQ(read_text(platform::port_path(dir)), fmt::format("{}\n", first.port()));
  EXPECT_EQ(first.call("POST", "/api/service/stop").status, 200);
  EXPECT_EQ(first.wait_exit(), 0);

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

// The preloads of a service whose disk stops answering while `marker` exists (see
// preload/stuck_disk.cpp) and, given a gate, whose end waits while the gate exists.
Env stuck_disk_env(const fs::path& sim_config, const fs::path& marker, const std::optional<fs::path>& gate = {}) {
  std::string preload = ZUB_STUCK_DISK_PATH;
  // The sanitizer's runtime then comes second; it works there too.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Env env = {{"ZUB_SIM_CONFIG", sim_config.string()},
             {"ZUB_STUCK_DISK", marker.string()},
             {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  if (gate) {
    preload += std::string(":") + ZUB_HELD_EXIT_PATH;
    env.emplace_back("ZUB_HELD_EXIT", gate->string());
  }
  env.emplace_back("LD_PRELOAD", preload);
  return env;
}

// A simulated board streaming at 20 MB/s, written as ZUB_SIM_CONFIG into `root`.
fs::path streaming_sim_config(const fs::path& root) {
  const fs::path path = root / "sim.json";
  std::ofstream(path) << R"({"boards": [{"serial": "ZUB0001", "logic": "capture", "stream": {"rate": 20}}]})";
  return path;
}

// The cache's segment files and their sizes.
std::map<std::string, uintmax_t> segment_sizes(const fs::path& data_dir) {
  std::map<std::string, uintmax_t> sizes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data_dir / "cache", error)) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    if (name.starts_with("seg-") && name.ends_with(".zub")) sizes[name] = fs::file_size(entry.path(), ignored);
  }
  return sizes;
}

bool has_empty_segment(const std::map<std::string, uintmax_t>& sizes) {
  return std::any_of(sizes.begin(), sizes.end(), [](const auto& segment) { return segment.second == 0; });
}

// Starts a capture onto 4 MiB segments and, once a segment holds bytes, makes the disk stop
// answering: the writer stops where it starts the next segment, which stays empty. Returns
// whether it got there.
bool capture_onto_a_stuck_disk(const ServiceProcess& service, const fs::path& marker) {
  const HttpReply config = service.call(
      "POST", "/api/cache/config",
      R"({"quota_bytes": 67108864, "segment_bytes": 4194304, "drop_policy": "oldest", "enabled": true})");
  EXPECT_EQ(config.status, 200) << config.body;
  const HttpReply start = service.call("POST", "/api/capture/start", "{}");
  EXPECT_EQ(start.status, 200) << start.body;
  const fs::path& dir = service.data_dir();
  const auto holds_bytes = [&] {
    const auto sizes = segment_sizes(dir);
    return std::any_of(sizes.begin(), sizes.end(), [](const auto& segment) { return segment.second > 0; });
  };
  if (!poll_until(holds_bytes, std::chrono::seconds(30))) return false;
  { std::ofstream(marker) << "stuck"; }
  const fs::path blocked = marker.string() + ".blocked";
  return poll_until([&] { return fs::exists(blocked); }, std::chrono::seconds(30)) &&
         has_empty_segment(segment_sizes(dir));
}

// A second service touches nothing of a running one: the first's segments stay as they are,
// an empty one on a stuck disk included, and the second says why it left on its own standard
// error, not in the first's log.
TEST(ServiceHost, SecondServiceTouchesNothingOfTheFirst) {
  TempDir root;
  const fs::path marker = root.path() / "disk-stuck";
  ServiceProcess first(std::nullopt, stuck_disk_env(streaming_sim_config(root.path()), marker));
  const fs::path& dir = first.data_dir();
  ASSERT_TRUE(capture_onto_a_stuck_disk(first, marker)) << testing::PrintToString(segment_sizes(dir));
  const std::map<std::string, uintmax_t> segments = segment_sizes(dir);
  const std::string log = first.log();

  ServiceChild second(dir.parent_path(), free_port(), root.path() / "gives-up.stderr");
  EXPECT_EQ(second.wait_exit_for(std::chrono::seconds(30)), std::optional<int>(1));
  EXPECT_EQ(read_text(root.path() / "gives-up.stderr"),
            "error: busy: another service is running on this data directory\n");
  EXPECT_EQ(segment_sizes(dir), segments);
  EXPECT_EQ(first.log(), log);
  fs::remove(marker);
  EXPECT_EQ(first.call("POST", "/api/service/stop").status, 200);
  EXPECT_EQ(first.wait_exit_for(std::chrono::seconds(30)), std::optional<int>(0)) << first.log();
}

}  // namespace
// A disk that stops answering during a capture holds the service's stop only for the
// writer's limit; the service keeps its lock until its process has ended, so `service stop`
// returns only then.
TEST(ServiceHost, StuckDiskDoesNotHoldTheStop) {
  TempDir root;
  const fs::path marker = root.path() / "disk-stuck";
  const fs::path gate = root.path() / "exit-held";
  ServiceProcess service(std::nullopt, stuck_disk_env(streaming_sim_config(root.path()), marker, gate));
  ASSERT_TRUE(capture_onto_a_stuck_disk(service, marker));
  { std::ofstream(gate) << "held"; }

  platform::ChildProcess stop = platform::spawn_detached(
      ZUB_CLI_PATH, {"--data-dir", service.data_dir().parent_path().string(), "service", "stop"});
  struct KillOnExit {
    platform::ChildProcess& child;
    ~KillOnExit() { child.kill_and_reap(); }
  } kill_on_exit{stop};
  const fs::path reached = gate.string() + ".reached";
  ASSERT_TRUE(poll_until([&] { return fs::exists(reached); }, std::chrono::seconds(30))) << service.log();
  EXPECT_NE(service.log().find("cache writer did not finish within 10 s; leaving it with what it still holds\n"),
            std::string::npos)
      << service.log();
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(service.data_dir())))
      << "the lock is free while the process, its writer still stuck, runs on";
  EXPECT_FALSE(stop.try_wait().has_value()) << "service stop returned before the service ended";

  fs::remove(gate);
  EXPECT_EQ(service.wait_exit_for(std::chrono::seconds(15)), std::optional<int>(0)) << "the service ended";
  std::optional<platform::ExitStatus> stopped;
  poll_until([&] { return (stopped = stop.try_wait()).has_value(); }, std::chrono::seconds(15));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->describe(), "exit code: 0");
}

// `service stop` waits for the process to end longer than the service's own bounded stop
// takes, the engine's join being the longest of it: a service that stops by itself within its
// bounds is not reported as one that did not stop.
TEST(ServiceHost, StopWaitsLongerThanTheServicesBoundedStop) {
  EXPECT_GT(service::LauncherOptions{}.exit_deadline, capture::kEngineJoinWait);
  EXPECT_GT(service::LauncherOptions{}.exit_deadline, capture::kCacheWriterJoinWait);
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

}  // namespace zub::test
