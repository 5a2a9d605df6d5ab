// The launcher against a stand-in service program: finding, starting, awaiting, stopping and
// describing it, the executable choice, and starts that fail.
#include "service/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>  // flock
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // geteuid

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"
#include "service/http_server.hpp"
#include "service/service_lock.hpp"
#include "service/wait_test_support.hpp"
#include "support/expect_core_error.hpp"
#include "support/files.hpp"
#include "support/foreign_folder.hpp"
#include "support/foreign_listener.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

const fs::path kFake = ZUB_FAKE_SERVICE_PATH;

// Time that moves only when the launcher sleeps.
using VirtualClock = test::SleepCountingClock;

// A port nobody listened on a moment ago.
uint16_t free_port() {
  HttpServer probe = http_serve(SocketAddress::loopback(0), [](const Request&) { return Response{}; });
  return probe.port();
}

// Another program of ours on a port, answering every request with `status` and `body` and
// counting the requests.
struct OtherServer {
  OtherServer(uint16_t status, std::string body)
      : server(http_serve(SocketAddress::loopback(0), [requests = requests, status, body](const Request&) {
          ++*requests;
          return Response{status, kJsonContentType, {}, body};
        })) {}
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);
  HttpServer server;
};

// A data directory the stand-in finds through ZUB_DATA_DIR; kills and reaps every service a
// test started, whatever the test's outcome.
class LauncherTest : public ::testing::Test {
 protected:
  ~LauncherTest() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Short real polls: a stand-in that exits is seen promptly, while the start deadline stays
  // far out of reach.
  LauncherOptions quick() const {
    LauncherOptions options;
    options.poll_interval = std::chrono::milliseconds(5);
    return options;
  }

  ServiceEndpoint start(const LauncherOptions& options) {
    const ServiceEndpoint endpoint = ensure_service(data_dir_, kFake, options);
    started_.push_back(health_pid(endpoint));
    return endpoint;
  }

  static pid_t health_pid(const ServiceEndpoint& endpoint) {
    return service_request(endpoint, "GET", "/api/health", std::nullopt, std::chrono::seconds(5))
        .at("pid")
        .get<pid_t>();
  }

  // Writes state files naming `port`, where nothing listens unless given.
  uint16_t write_stale_state(uint16_t port = 1 /* privileged, never ours */) {
    fs::create_directories(data_dir_ / "state");
    platform::write_state_file(platform::port_path(data_dir_), std::to_string(port));
    platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'f'));
    return port;
  }

  std::string log() const { return platform::log_path(data_dir_).string(); }

  // The state folder made, as a service makes it; the data directory.
  const fs::path& make_state() const {
    fs::create_directories(data_dir_ / "state");
    return data_dir_;
  }

  bool lock_held() const { return platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)); }

  // The real service answers as soon as its port file is out and its pid file follows right
  // after; another process gives nothing to wait on but the file itself.
  std::vector<std::string> await_pid_file() const {
    std::vector<std::string> pid_lines;
    for (int i = 0; i < 500 && pid_lines.empty(); ++i) {
      pid_lines = test::read_lines(platform::pid_path(data_dir_));
      if (pid_lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_lines;
  }

  // Ends a stand-in whose lock is gone and returns how it ended.
  int reap(pid_t pid) {
    int exit_status = -1;
    EXPECT_EQ(::waitpid(pid, &exit_status, 0), pid);
    std::erase(started_, pid);
    return exit_status;
  }

  test::TempDir temp_;
  test::ScopedEnv data_env_{"ZUB_DATA_DIR", temp_.path().string()};
  const fs::path data_dir_ = temp_.path() / "zubra";
  std::vector<pid_t> started_;
};

TEST_F(LauncherTest, StartsOnceReusesAndStops) {
  const uint16_t stale = write_stale_state();
  EXPECT_EQ(service_status(data_dir_),
            nlohmann::json({{"error", fmt::format("busy: cannot reach service at 127.0.0.1:{}: no service holds {}",
                                                  stale, platform::lock_path(data_dir_).string())},
                            {"port", stale},
                            {"running", false}}));

  const ServiceEndpoint first = start(quick());
  EXPECT_NE(first.addr.port(), stale);
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_TRUE(fs::is_directory(data_dir_ / "logs"));
  EXPECT_TRUE(fs::is_directory(data_dir_ / "cache"));

  // A healthy service is used as it is; the executable is not even looked at.
  const ServiceEndpoint again = ensure_service(data_dir_, temp_.path() / "no-such-program", quick());
  EXPECT_EQ(again.addr.to_string(), first.addr.to_string());
  EXPECT_EQ(again.token, first.token);
  EXPECT_EQ(health_pid(again), started_.front());

  const nlohmann::json status = service_status(data_dir_);
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("port"), first.addr.port());
  EXPECT_EQ(status.at("health").at("pid"), started_.front());
  EXPECT_EQ(status.at("health").at("ok"), true);

  stop_service(data_dir_, quick());
  // The stand-in removes its state files on the way out; wait for it to end.
  int exit_status = -1;
  ASSERT_EQ(::waitpid(started_.front(), &exit_status, 0), started_.front());
  started_.clear();
  EXPECT_EQ(exit_status, 0);
  EXPECT_EQ(service_status(data_dir_), nlohmann::json({{"running", false}}));
  EXPECT_CORE_ERROR(health_pid(first), ErrorKind::Busy,
                    fmt::format("cannot reach service at {}: {}", first.addr.to_string(),
                                std::make_error_code(std::errc::connection_refused).message()));
}

// The real executable as the service, on the simulated board: started, reused, described and
// stopped, its state files gone afterwards.
TEST_F(LauncherTest, RealServiceStartsAndStops) {
  test::ScopedEnv backend("ZUB_USB_BACKEND", "sim");
  test::ScopedEnv port("ZUB_SERVICE_PORT", std::to_string(free_port()));
  const ServiceEndpoint endpoint = ensure_service(data_dir_, fs::path(ZUB_CLI_PATH), quick());
  const pid_t pid = health_pid(endpoint);
  started_.push_back(pid);
  EXPECT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(pid)});

  const ServiceEndpoint again = ensure_service(data_dir_, fs::path(ZUB_CLI_PATH), quick());
  EXPECT_EQ(again.token, endpoint.token);
  EXPECT_EQ(health_pid(again), pid);
  const nlohmann::json status = service_status(data_dir_);
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("health").at("service"), "zubra");

  stop_service(data_dir_, quick());
  int exit_status = -1;
  ASSERT_EQ(::waitpid(pid, &exit_status, 0), pid);
  started_.clear();
  EXPECT_TRUE(WIFEXITED(exit_status));
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  EXPECT_FALSE(fs::exists(platform::token_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::pid_path(data_dir_)));
  EXPECT_EQ(service_status(data_dir_), nlohmann::json({{"running", false}}));
}

// State files left by a service that died name a port anyone may take next. Without the data
// directory's lock they name no service: whoever listens there is not asked for its status or to
// stop, is not taken for the service, and a new service is started.
TEST_F(LauncherTest, StateFilesWhoseLockIsFreeAreNotUsed) {
  const OtherServer other(200, R"({"ok":true})");
  const uint16_t stale = write_stale_state(other.server.port());
  EXPECT_EQ(service_status(data_dir_),
            nlohmann::json({{"error", fmt::format("busy: cannot reach service at 127.0.0.1:{}: no service holds {}",
                                                  stale, platform::lock_path(data_dir_).string())},
                            {"port", stale},
                            {"running", false}}));
  const int asked_for_status = other.requests->load();
  EXPECT_EQ(asked_for_status, 0) << "the status sent the old token to the listener on the stale port";

  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  stop_service(data_dir_, options);
  EXPECT_EQ(clock.sleeps, 0);
  const ServiceEndpoint started = start(quick());
  EXPECT_NE(started.addr.port(), stale);
  EXPECT_EQ(other.requests->load(), asked_for_status) << "the listener on the stale port was sent requests";
}

// A live service that misses a health probe (a loaded machine, a pause) is the service still:
// while it holds the lock no second one is started, and it is used as soon as it answers.
TEST_F(LauncherTest, SlowServiceThatHoldsTheLockIsWaitedFor) {
  const ServiceEndpoint running = start(quick());
  const pid_t pid = started_.front();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps == 3) ::kill(pid, SIGCONT);
  };
  // An executable that is not there: a second service would have to be started from it.
  const ServiceEndpoint found = ensure_service(data_dir_, temp_.path() / "no-such-program", options);
  EXPECT_EQ(found.token, running.token);
  EXPECT_EQ(found.addr.to_string(), running.addr.to_string());
  EXPECT_GE(clock.sleeps, 3);
  EXPECT_EQ(health_pid(found), pid);
}

// A service whose lock file was removed (a clean-up script's `rm -rf state`) still holds its
// cache folder's lock: it is waited for as a slow one is, no second service is started beside it,
// and it is used once it holds a lock file again and has written its state files again.
TEST_F(LauncherTest, ServiceWhoseLockFileWasRemovedIsWaitedFor) {
  const ServiceEndpoint running = start(quick());
  // The stand-in holds no cache folder: the test holds it for it, as the service would.
  fs::create_directories(data_dir_ / "cache");
  platform::FileLock cache(data_dir_ / "cache" / kCacheLockFileName);
  ASSERT_TRUE(cache.try_lock());
  cache.write_note(*data_dir_note(data_dir_));
  fs::remove_all(data_dir_ / "state");

  std::optional<platform::FileLock> retaken;
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps != 3) return;
    retaken = test::taken_lock(make_state());
    platform::write_state_file(platform::port_path(data_dir_), std::to_string(running.addr.port()));
    platform::write_state_file(platform::token_path(data_dir_), running.token);
  };
  // An executable that is not there: a second service would have to be started from it.
  const ServiceEndpoint found = ensure_service(data_dir_, temp_.path() / "no-such-program", options);
  EXPECT_EQ(found.token, running.token);
  EXPECT_EQ(clock.sleeps, 3);
}

// A cache folder held by the service of another data directory (both name it in
// ZUBRA_CACHE_DIR) while this one's lock is free: no service here could take it.
TEST_F(LauncherTest, CacheFolderHeldForAnotherDataDirectoryFailsAtOnce) {
  const fs::path shared = temp_.path() / "shared-cache";
  fs::create_directories(shared);
  const fs::path other_data_dir = temp_.path() / "other" / "zubra";
  fs::create_directories(other_data_dir);
  platform::FileLock cache(shared / kCacheLockFileName);
  ASSERT_TRUE(cache.try_lock());
  cache.write_note(*data_dir_note(other_data_dir));

  const test::ScopedEnv cache_env("ZUBRA_CACHE_DIR", shared.string());
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                    "another service is using the cache folder " + shared.string());
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_FALSE(fs::exists(platform::log_path(data_dir_))) << "a service was started";
  stop_service(data_dir_, options);  // none of this data directory's runs
  EXPECT_EQ(service_status(data_dir_, options).at("running"), false);
}

// A service that holds the lock but gives an answer this command line cannot use fails the
// command at once, with the reason and the data directory, instead of starting a second
// service that waits for the lock in vain.
TEST_F(LauncherTest, ServiceThatHoldsTheLockButRefusesFailsAtOnce) {
  const OtherServer other(404, R"({"error":"no such page"})");
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string cause;
  };
  const Case cases[] = {
      {"another token of the service's form",
       [&] { platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'e')); },
       "service authorization failed: missing or invalid service token"},
      {"a port where another program of this user answers",
       [&] { platform::write_state_file(platform::port_path(data_dir_), std::to_string(other.server.port())); },
       "no such page"},
  };
  const ServiceEndpoint running = start(quick());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string port_text = std::to_string(running.addr.port());
    platform::write_state_file(platform::port_path(data_dir_), port_text);
    platform::write_state_file(platform::token_path(data_dir_), running.token);
    row.damage();
    VirtualClock clock;
    LauncherOptions options = quick();
    options.clock = &clock;
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                      fmt::format("the service running on {} cannot be used: {}", data_dir_.string(), row.cause));
    EXPECT_EQ(clock.sleeps, 0);
    const nlohmann::json status = service_status(data_dir_, options);
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("locked"), true);
    EXPECT_TRUE(status.at("error").get<std::string>().ends_with(row.cause)) << status;
  }
}

// The same for another user's listener on the published port: whose it is, said at once.
TEST_F(LauncherTest, AnotherUsersListenerOnThePortOfALockHolderFailsAtOnce) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  test::ForeignListener squatter;
  ASSERT_TRUE(squatter.listening()) << squatter.error();
  const platform::FileLock holder = test::taken_lock(make_state());
  platform::write_state_file(platform::port_path(data_dir_), std::to_string(squatter.port()));
  platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'f'));
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                    fmt::format("the service running on {} cannot be used: cannot reach service at 127.0.0.1:{}: the "
                                "port is held by another user's process (uid {})",
                                data_dir_.string(), squatter.port(), test::ForeignListener::kNobody));
  EXPECT_EQ(clock.sleeps, 0);
  const auto tally = squatter.finish();
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->bytes, 0u);
}

// A lock holder that does not answer at all (hung, stopping, or its port file names a port
// where nothing listens) is waited for until the start bound; then the command says so.
TEST_F(LauncherTest, ServiceThatHoldsTheLockButNeverAnswersTimesOut) {
  const platform::FileLock holder = test::taken_lock(make_state());
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                    fmt::format("a service holds {} but its port or token file is missing or damaged",
                                platform::lock_path(data_dir_).string()));
  EXPECT_EQ(clock.sleeps, 151);  // 100 ms polls until 15 s have passed

  const uint16_t port = write_stale_state(free_port());
  VirtualClock silent;
  options.clock = &silent;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Timeout,
                    fmt::format("a service holds {} but does not answer at 127.0.0.1:{}",
                                platform::lock_path(data_dir_).string(), port));
  EXPECT_EQ(silent.sleeps, 151);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no service was started";
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LauncherTest, StopWithoutServiceSucceeds) {
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  stop_service(data_dir_, options);  // no state files at all
  write_stale_state();
  stop_service(data_dir_, options);  // the stop request fails, the first probe decides
  EXPECT_EQ(clock.sleeps, 0);
}

// A service whose port or token file is gone cannot be asked; its lock shows it runs, and its
// pid file names the process to stop as a console interrupt would.
TEST_F(LauncherTest, StopsAServiceWithoutAnEndpointThroughItsProcess) {
  const fs::path port_file = platform::port_path(data_dir_);
  const fs::path token_file = platform::token_path(data_dir_);
  for (const fs::path& removed : {port_file, token_file}) {
    SCOPED_TRACE(removed.filename().string());
    start(quick());
    const pid_t pid = started_.back();
    fs::remove(removed);
    stop_service(data_dir_, quick());
    ASSERT_FALSE(lock_held()) << "the service still runs";
    const int exit_status = reap(pid);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "it took the signal for a stop";
    EXPECT_FALSE(fs::exists(platform::pid_path(data_dir_)));
  }
}

// A service that the state files no longer reach (its token file overwritten with another
// token, its port file naming a port where nothing or another program listens) refuses or
// misses the stop request; its pid file names the process that holds the lock, which is
// stopped through its process.
TEST_F(LauncherTest, StopsAServiceThatItsStateFilesNoLongerReachThroughItsProcess) {
  const OtherServer other(404, "not found");
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"another token of the same length",
       [&] { platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'e')); }},
      {"a port where nothing listens",
       [&] { platform::write_state_file(platform::port_path(data_dir_), std::to_string(free_port())); }},
      {"a port where another program listens",
       [&] { platform::write_state_file(platform::port_path(data_dir_), std::to_string(other.server.port())); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    start(quick());
    const pid_t pid = started_.back();
    ASSERT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(pid)});
    row.damage();
    stop_service(data_dir_, quick());
    ASSERT_FALSE(lock_held()) << "the service still runs";
    const int exit_status = reap(pid);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << "it took the signal for a stop";
  }
}

// Taking the stop signal needs the stop handler in place, which the service installs just after
// its pid file: SigCgt in /proc shows it.
bool catches_sigterm(pid_t pid) {
  for (const std::string& line : test::read_lines(fmt::format("/proc/{}/status", pid))) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
  }
  return false;
}

TEST_F(LauncherTest, RealServiceWithoutItsTokenFileStops) {
  test::ScopedEnv backend("ZUB_USB_BACKEND", "sim");
  test::ScopedEnv port("ZUB_SERVICE_PORT", std::to_string(free_port()));
  const pid_t pid = health_pid(ensure_service(data_dir_, fs::path(ZUB_CLI_PATH), quick()));
  started_.push_back(pid);
  ASSERT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(pid)});
  bool ready = false;
  for (int i = 0; i < 500 && !(ready = catches_sigterm(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);

  fs::remove(platform::token_path(data_dir_));
  stop_service(data_dir_, quick());
  ASSERT_FALSE(lock_held()) << "the service still runs";
  const int exit_status = reap(pid);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::pid_path(data_dir_)));
}

// Without proof of which process holds the lock nothing is signalled: the error says what to do.
TEST_F(LauncherTest, StopRefusesWhenThePidFileDoesNotNameTheLockHolder) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "hang");  // holds the lock, writes its pid, never listens
  const fs::path pid_file = platform::pid_path(data_dir_);
  platform::ensure_layout(platform::EngineOptions{data_dir_});
  platform::ChildProcess holder = platform::spawn_detached(kFake, {"--service"});
  started_.push_back(holder.pid());
  platform::ChildProcess bystander = platform::spawn_detached("/bin/sleep", {"600"});
  started_.push_back(bystander.pid());
  ASSERT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(holder.pid())});
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;

  struct Case {
    const char* name;
    std::optional<std::string> pid_text;  // nullopt: no pid file
  };
  const Case cases[] = {
      {"no pid file", std::nullopt},
      {"not a number", "12ab"},
      {"zero", "0"},
      {"a process without the lock", std::to_string(bystander.pid())},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.pid_text) platform::write_state_file(pid_file, *row.pid_text);
    else fs::remove(pid_file);
    EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Busy,
                      fmt::format("service is running but its port or token file is missing, and {} does not name "
                                  "its process; end the zubra3-cli --service process that holds {} (kill PID)",
                                  pid_file.string(), platform::lock_path(data_dir_).string()));
    EXPECT_TRUE(lock_held());
    EXPECT_FALSE(bystander.try_wait()) << "nothing was signalled";
  }
  EXPECT_EQ(clock.sleeps, 0);
}

// Root may signal any process: the one the pid file names is signalled only when it runs as the
// effective user too, whatever lock it holds.
TEST_F(LauncherTest, StopSignalsNoLockHolderOfAnotherUser) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  const fs::path lock = platform::lock_path(make_state());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Plain system calls only: the test process has threads. The lock is taken as root, then
    // held as the other user.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::setgid(test::ForeignListener::kNobody) == 0 &&
                      ::setuid(test::ForeignListener::kNobody) == 0;
    const char byte = held ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();
  }
  started_.push_back(holder);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 1);
  platform::write_state_file(platform::pid_path(data_dir_), std::to_string(holder));

  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Busy,
                    fmt::format("service is running but its port or token file is missing, and {} does not name its "
                                "process; end the zubra3-cli --service process that holds {} (kill PID)",
                                platform::pid_path(data_dir_).string(), lock.string()));
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the other user's process was signalled";
}

TEST_F(LauncherTest, ServiceThatIgnoresStopTimesOut) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "stubborn");
  start(quick());
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Timeout, "service did not stop");
  EXPECT_EQ(clock.sleeps, 51);  // 100 ms polls until 5 s have passed

  // It ignores the stop signal too: stop waits for its lock as long as for any ending service.
  fs::remove(platform::port_path(data_dir_));
  VirtualClock signalled;
  options.clock = &signalled;
  EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Timeout, "service did not stop");
  EXPECT_EQ(signalled.sleeps, 301);  // 100 ms polls for 30 s from the signal
  EXPECT_TRUE(lock_held());
}

// A service that stopped answering may still be finishing its engine, with the board: stop
// waits for its process to end (its lock to go), up to 30 s from the stop request.
TEST_F(LauncherTest, StopWaitsUntilTheServiceProcessHasEnded) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "linger");
  start(quick());
  const pid_t pid = started_.front();
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps != 3) return;
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  };
  stop_service(data_dir_, options);
  EXPECT_EQ(clock.sleeps, 3);
  started_.clear();

  start(quick());
  VirtualClock never_ends;
  options.clock = &never_ends;
  EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Timeout, "service did not stop");
  EXPECT_EQ(never_ends.sleeps, 301);  // quiet at the first probe, then 100 ms polls for 30 s
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir_))) << "it did take the stop";
}

TEST_F(LauncherTest, ServiceThatExitsDuringStart) {
  struct Case {
    const char* mode;
    std::string exit_text;
  };
  const Case cases[] = {{"exit:1", "exit code: 1"}, {"exit:0", "exit code: 0"}, {"abort", "signal: 6 (SIGABRT)"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.mode);
    test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", row.mode);
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, quick()), ErrorKind::Busy,
                      fmt::format("{} exited with {}; see {}", kFake.string(), row.exit_text, log()));
  }
  // Each was reaped when its exit was seen.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LauncherTest, ServiceThatNeverAnswersIsKilledAtTheDeadline) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "hang");
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Timeout,
                    fmt::format("{} did not become ready; see {}", kFake.string(), log()));
  EXPECT_EQ(clock.sleeps, 151);  // 100 ms polls until 15 s have passed
  // Killed and reaped: no child of ours is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LauncherTest, ExecutableThatCannotBeStarted) {
  const fs::path not_executable = temp_.path() / "plain-file";
  test::write_file(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0600);
  EXPECT_CORE_ERROR(ensure_service(data_dir_, not_executable, quick()), ErrorKind::Busy,
                    fmt::format("cannot start {}: {}", not_executable.string(),
                                std::make_error_code(std::errc::permission_denied).message()));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(LauncherTest, LayoutFailureIsReturned) {
  test::write_file(temp_.path() / "file", "");
  const fs::path under_file = temp_.path() / "file" / "zubra";
  std::string expected;
  try {
    platform::ensure_layout(platform::EngineOptions{under_file});
  } catch (const base::CoreError& error) {
    expected = error.message();
  }
  ASSERT_TRUE(expected.starts_with(fmt::format("create {}: ", under_file.string())));
  EXPECT_CORE_ERROR(ensure_service(under_file, kFake, quick()), ErrorKind::Config, expected);
}

// A data directory open to others may hold anyone's state files: it is refused before they are
// read or a service is started, and left as it was.
TEST_F(LauncherTest, DataDirectoryOpenToOthersIsRefusedBeforeAnythingIsReadOrStarted) {
  test::make_folder(data_dir_, 0777);
  write_stale_state();
  const std::string before = test::tree_listing(data_dir_);
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, quick()), ErrorKind::Config,
                    test::folder_refusal(data_dir_, ::geteuid(), 0777));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a service was started";
  EXPECT_EQ(test::tree_listing(data_dir_), before);
}

TEST(ServiceExecutable, Choice) {
  test::TempDir dir;
  const fs::path given = dir.path() / "given";
  const fs::path from_env = dir.path() / "from-env";
  const fs::path folder = dir.path() / "folder";
  const fs::path other = dir.path() / "bin" / "other-tool";
  const fs::path upper = dir.path() / "up" / "ZUBRA3-CLI.bin";
  const fs::path beside = dir.path() / "bin" / "zubra3-cli";
  fs::create_directories(folder);
  fs::create_directories(dir.path() / "bin");
  test::write_file(given, "");
  test::write_file(from_env, "");

  struct Case {
    const char* name;
    std::optional<fs::path> given;
    std::optional<std::string> env;
    fs::path running;
    bool beside_exists;
    std::optional<fs::path> expected;  // nullopt: the not-found error
  };
  const Case cases[] = {
      {"given file first", given, from_env.string(), upper, true, given},
      {"given folder skipped for ZUB_SERVICE_EXE", folder, from_env.string(), upper, true, from_env},
      {"missing given skipped", dir.path() / "missing", from_env.string(), other, false, from_env},
      {"ZUB_SERVICE_EXE naming nothing skipped", std::nullopt, (dir.path() / "x").string(), upper, false, upper},
      {"empty ZUB_SERVICE_EXE skipped", std::nullopt, "", upper, false, upper},
      {"running executable by stem in any case", std::nullopt, std::nullopt, upper, true, upper},
      {"zubra3-cli beside another name", std::nullopt, std::nullopt, other, true, beside},
      {"nothing usable", std::nullopt, std::nullopt, other, false, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.beside_exists) test::write_file(beside, "");
    else fs::remove(beside);
    LauncherOptions options;
    options.env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ZUB_SERVICE_EXE") return row.env;
      return std::nullopt;
    };
    options.current_executable = [&] { return row.running; };
    if (row.expected) {
      EXPECT_EQ(choose_service_executable(row.given, options), *row.expected);
    } else {
      EXPECT_CORE_ERROR(choose_service_executable(row.given, options), ErrorKind::NotFound,
                        "cannot find the Zubra executable; set ZUB_SERVICE_EXE");
    }
  }

  LauncherOptions unknown;
  unknown.env = [](const char*) { return std::nullopt; };
  unknown.current_executable = []() -> fs::path {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  };
  EXPECT_CORE_ERROR(choose_service_executable(std::nullopt, unknown), ErrorKind::Config,
                    fmt::format("cannot locate current executable: {}",
                                std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

TEST(ExitStatus, Describe) {
  EXPECT_EQ((platform::ExitStatus{false, 3}).describe(), "exit code: 3");
  EXPECT_EQ((platform::ExitStatus{true, 9}).describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((platform::ExitStatus{true, 15}).describe(), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace zub::service
