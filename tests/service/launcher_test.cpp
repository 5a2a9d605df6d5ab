// The launcher against a stand-in service program: finding, starting, awaiting, stopping and
// describing it, the executable choice, and starts that fail.
#include "service/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>   // htonl, ntohs
#include <netinet/in.h>  // sockaddr_in
#include <netinet/tcp.h>  // TCP_DEFER_ACCEPT
#include <sys/file.h>    // flock
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>  // geteuid

#include <atomic>
#include <cerrno>
#include <cstring>  // strerror
#include <filesystem>
#include <memory>
#include <optional>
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
#include "support/lock_hoarder.hpp"
#include "support/poll_until.hpp"
#include "support/read_only_view.hpp"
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

// A listener on 127.0.0.1 whose end of a new connection stays a half-open request, never taken:
// as with a listener whose one-slot queue is taken, the client's connect completes while the
// kernel names no owner for the server's end. TCP_DEFER_ACCEPT holds it there until data
// comes, which the client sends only once it knows whose the listener is.
class HalfOpenListener {
 public:
  HalfOpenListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    const int hold_seconds = 60;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &hold_seconds, sizeof hold_seconds) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HalfOpenListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  HalfOpenListener(const HalfOpenListener&) = delete;
  HalfOpenListener& operator=(const HalfOpenListener&) = delete;
  bool listening() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string error_;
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

  // A child of this test that takes the lock of `lock` and holds it, as user `uid` when given
  // (the lock taken as root first), or leaves it to a child of its own and ends
  // (`leave_to_child`): the holder's pid once it holds it, else -1.
  pid_t fork_lock_holder(const fs::path& lock, std::optional<uid_t> uid = std::nullopt, bool leave_to_child = false) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t taker = ::fork();
    if (taker == 0) {
      // Plain system calls only: the test process has threads.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      if (held && uid) held = ::setgid(*uid) == 0 && ::setuid(*uid) == 0;
      if (held && leave_to_child && ::fork() != 0) ::_exit(0);
      const pid_t holder = held ? ::getpid() : -1;
      (void)!::write(ready[1], &holder, sizeof holder);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    pid_t holder = -1;
    if (taker <= 0 || ::read(ready[0], &holder, sizeof holder) != sizeof holder) holder = -1;
    ::close(ready[0]);
    if (taker > 0 && leave_to_child) ::waitpid(taker, nullptr, 0);
    if (taker > 0 && !leave_to_child) started_.push_back(taker);
    if (leave_to_child && holder > 0) started_.push_back(holder);
    return holder;
  }

  // How a stand-in whose locks are gone ended, reaped once the kernel has it ready (its locks go
  // a moment before); nullopt when it still runs after 5 s, and it is killed then.
  std::optional<int> ended(pid_t pid) {
    int exit_status = -1;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &exit_status, WNOHANG) == pid) {
        std::erase(started_, pid);
        return exit_status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  test::TempDir temp_;
  test::ScopedEnv data_env_{"ZUB_DATA_DIR", temp_.path().string()};
  // The stand-in counts as this program's service, as the executable ZUB_SERVICE_EXE names.
  test::ScopedEnv exe_env_{"ZUB_SERVICE_EXE", kFake.string()};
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
  // Each probe of the paused service waits out its reply limit in real time.
  options.health_limit = std::chrono::milliseconds(50);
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
  // The test process is the service here: it holds both locks, and answers health.
  const OtherServer health(200, R"({"ok":true})");
  std::optional<platform::FileLock> lock_file = test::taken_lock(make_state());
  fs::create_directories(data_dir_ / "cache");
  platform::FileLock cache(data_dir_ / "cache" / kCacheLockFileName);
  ASSERT_TRUE(cache.try_lock());
  fs::remove_all(data_dir_ / "state");

  std::optional<platform::FileLock> retaken;
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  clock.on_sleep = [&](int sleeps) {
    if (sleeps != 3) return;
    retaken = test::taken_lock(make_state());
    lock_file.reset();
    write_stale_state(health.server.port());
  };
  // An executable that is not there: a second service would have to be started from it.
  const ServiceEndpoint found = ensure_service(data_dir_, temp_.path() / "no-such-program", options);
  EXPECT_EQ(found.addr.port(), health.server.port());
  EXPECT_EQ(clock.sleeps, 3);
}

// The data directory deleted under a service (`rm -rf`), a cache folder outside it: its service
// still holds the cache folder's lock, whose note names the data directory that was deleted,
// also for a moment once the data directory is made again. That is this data directory's
// service, which makes it again, not another's; one that has not done so within the relock
// window is reported as such.
TEST_F(LauncherTest, ServiceOfADeletedDataDirectoryIsNotAnotherDataDirectorysService) {
  struct Case {
    const char* name;
    bool made_again;  // the data directory is there again, its folders and notes not yet
  };
  const fs::path shared = temp_.path() / "shared-cache";
  const test::ScopedEnv cache_env("ZUBRA_CACHE_DIR", shared.string());
  for (const Case& row : {Case{"deleted", false}, Case{"made again", true}}) {
    SCOPED_TRACE(row.name);
    start(quick());
    // The note a service writes as it takes the cache folder's lock; this stand-in writes none.
    test::write_file(shared / kCacheLockFileName, *data_dir_note(data_dir_));
    fs::remove_all(data_dir_);
    if (row.made_again) fs::create_directory(data_dir_);
    const fs::path missing = row.made_again ? data_dir_ / platform::kStateFolderName : data_dir_;
    VirtualClock clock;
    LauncherOptions options;
    options.clock = &clock;
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                      fmt::format("a service holds the lock of its cache folder {} but not {}: {} is missing; "
                                  "`zubra3-cli service stop` ends it",
                                  shared.string(), platform::lock_path(data_dir_).string(), missing.string()));
    EXPECT_EQ(clock.sleeps, 31) << "100 ms polls until 3 s have passed";
    EXPECT_EQ(fs::exists(data_dir_), row.made_again) << "a second service was started";
    const pid_t service = started_.back();
    ::kill(service, SIGKILL);
    reap(service);
  }
}

// A service whose data directory or state folder was deleted under it, and which does not make
// its lock file again (this stand-in never does), still runs: it is reported so, and the stop
// waits the relock window for it and then signals it through the lock it holds. A file in the
// state folder's place keeps any lock file out: that is said, and acted on, at once.
TEST_F(LauncherTest, ServiceWhoseLockFileIsGoneIsReportedAndStopped) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string what;
    std::string holds;
    int status_sleeps;
  };
  const fs::path lock = platform::lock_path(data_dir_);
  const std::string removed_lock = fmt::format("the lock of {}, which was removed", lock.string());
  const Case cases[] = {
      {"the data directory deleted", [&] { fs::remove_all(data_dir_); }, data_dir_.string() + " is missing",
       removed_lock, 31},
      {"the state folder a file",
       [&] {
         fs::remove_all(data_dir_ / "state");
         test::write_file(data_dir_ / "state", "");
       },
       "a file named state is in the way in " + data_dir_.string(),
       fmt::format("the lock of its cache folder {} but not {}", (data_dir_ / "cache").string(), lock.string()), 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    start(quick());
    const pid_t pid = started_.back();
    row.damage();
    VirtualClock looked;
    LauncherOptions options;
    options.clock = &looked;
    EXPECT_EQ(service_status(data_dir_, options),
              nlohmann::json({{"error", fmt::format("busy: a service holds {}: {}; `zubra3-cli service stop` ends it",
                                                    row.holds, row.what)},
                              {"locked", true},
                              {"running", false}}));
    EXPECT_EQ(looked.sleeps, row.status_sleeps);

    // Real time: the signalled stand-in takes a moment to end.
    stop_service(data_dir_, quick());
    const std::optional<int> exit_status = ended(pid);
    ASSERT_TRUE(exit_status) << "the service runs on";
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << "it took the signal for a stop";
    fs::remove_all(data_dir_);
  }
}

// Another user holding many locks makes the machine's list of locks long, and every read of it
// slow: the look at this data directory's locks asks the lock files, and this user's processes
// where they cannot tell (a data directory that has none yet), never that list. Its reads are
// counted.
TEST_F(LauncherTest, AnotherUsersLocksAreNotReadOnTheOrdinaryPaths) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  std::string why_not;
  const std::unique_ptr<test::LockHoarder> hoarder =
      test::LockHoarder::start(temp_.path() / "hoard", 2000, 2000, why_not);
  if (!hoarder) GTEST_SKIP() << why_not;
  int reads = 0;
  LauncherOptions options = quick();
  options.lock_list = [&reads] {
    ++reads;
    return platform::open_proc_locks();
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    int reads;
  };
  const Step steps[] = {
      {"status of a fresh data directory", [&] { EXPECT_EQ(service_status(data_dir_, options).at("running"), false); },
       0},
      {"start there", [&] { started_.push_back(health_pid(ensure_service(data_dir_, kFake, options))); }, 0},
      {"status of the running service", [&] { EXPECT_EQ(service_status(data_dir_, options).at("running"), true); }, 0},
      {"a command's look for it", [&] { ensure_service(data_dir_, kFake, options); }, 0},
      {"stop", [&] { stop_service(data_dir_, options); }, 0},
      {"status once stopped", [&] { EXPECT_EQ(service_status(data_dir_, options).at("running"), false); }, 0},
      {"stop with none running", [&] { stop_service(data_dir_, options); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    reads = 0;
    step.run();
    EXPECT_EQ(reads, step.reads);
  }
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

// A lock holder that does not answer at all (hung, stopping, a listener too busy to take the
// connection, or its port file names a port where nothing listens) is waited for until the
// start bound; then the command says so.
TEST_F(LauncherTest, ServiceThatHoldsTheLockButNeverAnswersTimesOut) {
  const platform::FileLock holder = test::taken_lock(make_state());
  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                    fmt::format("a service holds {} but has not published its port and token yet",
                                platform::lock_path(data_dir_).string()));
  EXPECT_EQ(clock.sleeps, 151);  // 100 ms polls until 15 s have passed

  const uint16_t port = write_stale_state(free_port());
  VirtualClock silent;
  options.clock = &silent;
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Timeout,
                    fmt::format("a service holds {} but does not answer at 127.0.0.1:{}",
                                platform::lock_path(data_dir_).string(), port));
  EXPECT_EQ(silent.sleeps, 151);

  // A listener that has not accepted the connection may only be slow.
  HalfOpenListener busy;
  ASSERT_TRUE(busy.listening()) << busy.error();
  write_stale_state(busy.port());
  VirtualClock queued;
  options.clock = &queued;
  options.connect_limit = std::chrono::milliseconds(50);
  options.start_deadline = std::chrono::seconds(1);
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Timeout,
                    fmt::format("a service holds {} but does not answer at 127.0.0.1:{}",
                                platform::lock_path(data_dir_).string(), busy.port()));
  EXPECT_EQ(queued.sleeps, 11);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no service was started";
  EXPECT_EQ(errno, ECHILD);
}

// A service writes its state files within a fraction of a second of taking its lock: a holder
// that has held it for longer is not starting, and files still unreadable are damaged. The
// command says at once which file and how, once a missing one has not come back within the
// relock window; a younger holder is waited for.
TEST_F(LauncherTest, DamagedStateFilesOfALockHolderFailAtOnce) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "hang");  // holds the lock, writes its pid, never listens
  platform::ensure_layout(platform::EngineOptions{data_dir_});
  platform::ChildProcess holder = platform::spawn_detached(kFake, {"--service"});
  started_.push_back(holder.pid());
  ASSERT_FALSE(await_pid_file().empty());
  const fs::path port_file = platform::port_path(data_dir_);
  const fs::path token_file = platform::token_path(data_dir_);
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::function<void()> damage;
    fs::path file;
    std::string what;
    int sleeps = 0;  // a missing file is awaited: its service writes it again at its next look
  };
  const std::string hex = "does not hold 64 lower-case hex digits";
  const Case cases[] = {
      {"no port file", [&] { fs::remove(port_file); }, port_file, "is missing", 601},
      {"not a port", [&] { platform::write_state_file(port_file, "99999"); }, port_file,
       "does not hold a port number (0 to 65535)"},
      {"upper case", [&] { platform::write_state_file(token_file, std::string(64, 'A')); }, token_file, hex},
      {"a trailing NUL", [&] { platform::write_state_file(token_file, token + '\0'); }, token_file, hex},
      {"a symlink",
       [&] {
         platform::write_state_file(data_dir_ / "elsewhere", token);
         fs::remove(token_file);
         fs::create_symlink(data_dir_ / "elsewhere", token_file);
       },
       token_file, "is a symlink"},
      {"a FIFO",
       [&] {
         fs::remove(token_file);
         ASSERT_EQ(::mkfifo(token_file.c_str(), 0600), 0);
       },
       token_file, "is not a regular file"},
      {"over 4 KiB", [&] { platform::write_state_file(token_file, std::string(5000, 'a')); }, token_file,
       "is larger than 4096 bytes"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove(token_file);
    platform::write_state_file(port_file, std::to_string(free_port()));
    platform::write_state_file(token_file, token);
    row.damage();
    VirtualClock clock;
    LauncherOptions options = quick();
    options.clock = &clock;
    options.publish_window = std::chrono::milliseconds(0);
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy,
                      fmt::format("a service holds {} but its state file {} {}; `zubra3-cli service stop` ends it",
                                  platform::lock_path(data_dir_).string(), row.file.string(), row.what));
    EXPECT_EQ(clock.sleeps, row.sleeps) << "5 ms polls until the relock window of 3 s has passed";
    EXPECT_EQ(service_status(data_dir_, options).at("error"),
              fmt::format("busy: a service holds {} but its state file {} {}; `zubra3-cli service stop` ends it",
                          platform::lock_path(data_dir_).string(), row.file.string(), row.what));

    VirtualClock young;
    LauncherOptions starting;
    starting.clock = &young;
    starting.publish_window = std::chrono::hours(1);
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, starting), ErrorKind::Busy,
                      fmt::format("a service holds {} but has not published its port and token yet",
                                  platform::lock_path(data_dir_).string()));
    EXPECT_EQ(young.sleeps, 151) << "100 ms polls until 15 s have passed";
  }
  EXPECT_FALSE(holder.try_wait()) << "the holder was signalled";
}

// A command that read the token of the service that just ended, and asked the one that started
// meanwhile and wrote its own, is refused: it asks again with the token the file holds now.
TEST_F(LauncherTest, RefusedTokenThatTheTokenFileNoLongerHoldsIsAskedAgain) {
  const std::string fresh(64, 'b');
  const platform::FileLock holder = test::taken_lock(make_state());
  std::atomic<int> refused{0};
  HttpServer service = http_serve(SocketAddress::loopback(0), [&](const Request& request) {
    const auto authorization = request.headers.find("authorization");
    if (authorization != request.headers.end() && authorization->second == "Bearer " + fresh) {
      return Response{200, kJsonContentType, {}, R"({"ok":true})"};
    }
    ++refused;
    platform::write_state_file(platform::token_path(data_dir_), fresh);  // the new service's token lands now
    return Response{401, kJsonContentType, {}, R"({"ok":false,"error":"missing or invalid service token"})"};
  });
  write_stale_state(service.port());
  VirtualClock clock;
  LauncherOptions options = quick();
  options.clock = &clock;
  const ServiceEndpoint found = ensure_service(data_dir_, kFake, options);
  EXPECT_EQ(found.token, fresh);
  EXPECT_EQ(refused.load(), 1);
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
// token, its port file naming a port where nothing, another program or another user's
// listener is) refuses or misses the stop request, and its pid file may name another process:
// the kernel names the process that holds the lock, which is stopped through its process.
TEST_F(LauncherTest, StopsAServiceThatItsStateFilesNoLongerReachThroughItsProcess) {
  const OtherServer other(404, "not found");
  std::optional<test::ForeignListener> squatter;
  if (!test::why_no_other_user()) squatter.emplace();
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  std::vector<Case> cases = {
      {"another token of the same length",
       [&] { platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'e')); }},
      {"a port where nothing listens",
       [&] { platform::write_state_file(platform::port_path(data_dir_), std::to_string(free_port())); }},
      {"a port where another program listens",
       [&] { platform::write_state_file(platform::port_path(data_dir_), std::to_string(other.server.port())); }},
  };
  if (squatter) {
    cases.push_back({"a port where another user's process listens", [&] {
                       platform::write_state_file(platform::port_path(data_dir_), std::to_string(squatter->port()));
                     }});
  }
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    start(quick());
    const pid_t pid = started_.back();
    ASSERT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(pid)});
    row.damage();
    platform::write_state_file(platform::pid_path(data_dir_), "1");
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

// The kernel names the process that holds the lock, whatever the pid file says: that process
// is signalled, and no other.
TEST_F(LauncherTest, StopSignalsTheLockHolderWhateverThePidFileSays) {
  test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "hang");  // holds the lock, writes its pid, never listens
  const fs::path pid_file = platform::pid_path(data_dir_);
  platform::ensure_layout(platform::EngineOptions{data_dir_});
  platform::ChildProcess bystander = platform::spawn_detached("/bin/sleep", {"600"});
  started_.push_back(bystander.pid());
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
    platform::ChildProcess holder = platform::spawn_detached(kFake, {"--service"});
    started_.push_back(holder.pid());
    ASSERT_EQ(await_pid_file(), std::vector<std::string>{std::to_string(holder.pid())});
    if (row.pid_text) platform::write_state_file(pid_file, *row.pid_text);
    else fs::remove(pid_file);
    VirtualClock clock;
    LauncherOptions options = quick();
    options.clock = &clock;
    stop_service(data_dir_, options);
    EXPECT_FALSE(lock_held());
    const int exit_status = reap(holder.pid());
    EXPECT_TRUE(WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == SIGTERM) << exit_status;
    EXPECT_FALSE(bystander.try_wait()) << "the bystander was signalled";
    fs::remove(pid_file);
  }
}

// Root may signal any process: the lock's holder is signalled only when it runs as the effective
// user too, and when it does not the command says so at once. (That the holder is alive after
// the look, the last check before the signal, cannot be staged cheaply: it would have to end
// between the look at its descriptors and the signal.)
TEST_F(LauncherTest, StopSignalsNoLockHolderOfAnotherUser) {
  if (const auto why = test::why_no_other_user()) GTEST_SKIP() << *why;
  const fs::path lock = platform::lock_path(make_state());
  const pid_t holder = fork_lock_holder(lock, test::ForeignListener::kNobody);
  ASSERT_GT(holder, 0);
  platform::write_state_file(platform::pid_path(data_dir_), std::to_string(holder));

  VirtualClock clock;
  LauncherOptions options;
  options.clock = &clock;
  EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Busy,
                    fmt::format("service is running but its port or token file is missing or damaged, and the "
                                "process that holds it ({}) runs as uid {}; end the zubra3-cli --service process that "
                                "holds {} (kill PID)",
                                holder, test::ForeignListener::kNobody, lock.string()));
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the other user's process was signalled";
}

// A process of this user that holds the lock file but is not this program's service (a user's
// `flock …/service.lock command`, a script that runs while no service does) is not signalled:
// the stop, the commands and the status name it, after a second look (a command line holds the
// lock for the moment it looks at it).
TEST_F(LauncherTest, LockHolderThatIsNotAServiceIsNamedNotSignalled) {
  const fs::path lock = platform::lock_path(make_state());
  // The kernel's list names the process that took a lock: one that ended has left it to its
  // child, which is found among this user's processes.
  for (const bool left_to_child : {false, true}) {
    SCOPED_TRACE(left_to_child ? "the taker ended, its child holds it" : "the taker holds it");
    const pid_t holder = fork_lock_holder(lock, std::nullopt, left_to_child);
    ASSERT_GT(holder, 0);
    platform::write_state_file(platform::pid_path(data_dir_), std::to_string(holder));

    const std::string program = fs::read_symlink("/proc/self/exe").filename().string();
    const std::string expected = fmt::format(
        "the lock is held by process {} ({}), which is not a zubra3-cli service: no service runs on {} while it holds {}",
        holder, program, data_dir_.string(), lock.string());
    VirtualClock stop_clock;
    LauncherOptions options = quick();
    options.clock = &stop_clock;
    EXPECT_CORE_ERROR(stop_service(data_dir_, options), ErrorKind::Busy, expected);
    EXPECT_EQ(stop_clock.sleeps, 1);
    VirtualClock start_clock;
    options.clock = &start_clock;
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, options), ErrorKind::Busy, expected);
    EXPECT_EQ(start_clock.sleeps, 1);
    EXPECT_EQ(service_status(data_dir_, options), nlohmann::json({{"error", "busy: " + expected}, {"running", false}}));
    EXPECT_EQ(::kill(holder, 0), 0) << "the holder was signalled";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(test::poll_until([&] { return !lock_held(); }, std::chrono::seconds(10)));
  }
}

// A service's executable replaced since it started (an upgrade) is its executable still: such a
// service is stopped through its process as any other.
TEST_F(LauncherTest, ServiceWhoseExecutableWasReplacedIsStillSignalled) {
  struct Case {
    const char* name;
    fs::path program;
    std::string service_exe;  // ZUB_SERVICE_EXE
  };
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(bin);
  const Case cases[] = {
      {"named zubra3-cli", bin / "zubra3-cli", ""},
      {"the one ZUB_SERVICE_EXE names", bin / "stand-in", (bin / "stand-in").string()},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const test::ScopedEnv exe("ZUB_SERVICE_EXE", row.service_exe);
    fs::copy_file(kFake, row.program, fs::copy_options::overwrite_existing);
    const pid_t pid = health_pid(ensure_service(data_dir_, row.program, quick()));
    started_.push_back(pid);
    const fs::path upgrade = row.program.string() + ".new";
    fs::copy_file(kFake, upgrade, fs::copy_options::overwrite_existing);
    fs::rename(upgrade, row.program);
    ASSERT_TRUE(fs::read_symlink(fmt::format("/proc/{}/exe", pid)).string().ends_with(" (deleted)"));
    fs::remove(platform::token_path(data_dir_));  // so that it cannot be asked
    stop_service(data_dir_, quick());
    const std::optional<int> exit_status = ended(pid);
    ASSERT_TRUE(exit_status) << "the service runs on";
    EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << *exit_status;
  }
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
  // The service's own error line ends the message; without one, the log is named. An earlier
  // start's line in the log is not this one's.
  // Nor is a line another writer appended after it, nor one in a log put at its name since.
  const Case cases[] = {{"exit:1", "exit code: 1: config error: stand-in exits with 1"},
                        {"exit:0", fmt::format("exit code: 0; see {}", log())},
                        {"abort", fmt::format("signal: 6 (SIGABRT); see {}", log())},
                        {"exit:3", "exit code: 3: config error: stand-in exits with 3"},
                        {"exit-followed:4", "exit code: 4: config error: stand-in exits with 4"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.mode);
    test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", row.mode);
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, quick()), ErrorKind::Busy,
                      fmt::format("{} exited with {}", kFake.string(), row.exit_text));
  }
  struct stat info {};
  ASSERT_EQ(::stat(log().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    SCOPED_TRACE("exit-moved:5");
    test::ScopedEnv mode("ZUB_FAKE_SERVICE_MODE", "exit-moved:5");
    EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, quick()), ErrorKind::Busy,
                      fmt::format("{} exited with exit code: 5: config error: stand-in exits with 5", kFake.string()));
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

  // Nor is a running service that answers used from a folder that others may write by now:
  // its state files could be anyone's.
  fs::permissions(data_dir_, fs::perms::owner_all);
  const ServiceEndpoint running = start(quick());
  fs::permissions(data_dir_, fs::perms::all);
  EXPECT_CORE_ERROR(ensure_service(data_dir_, temp_.path() / "no-such-program", quick()), ErrorKind::Config,
                    test::folder_refusal(data_dir_, ::geteuid(), 0777));
}

// The lock file replaced by something that is no lock file under a running service: whether a
// service runs cannot be told, and the status says so instead of "not running".
TEST_F(LauncherTest, StatusThatCannotLookAtTheLockSaysSo) {
  start(quick());
  const fs::path lock = platform::lock_path(data_dir_);
  struct Case {
    const char* name;
    std::function<void()> put;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a symlink", [&] { fs::create_symlink(platform::token_path(data_dir_), lock); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    fs::remove(lock);
    row.put();
    EXPECT_EQ(service_status(data_dir_, quick()),
              nlohmann::json({{"error", fmt::format("config error: {} is not a regular file; remove it so that a new "
                                                    "lock file is made",
                                                    lock.string())},
                              {"running", false},
                              {"unknown", true}}));
  }
}

// ZUBRA_CACHE_DIR set to nothing would name the working folder as the cache: refused before
// anything is made or started.
TEST_F(LauncherTest, EmptyCacheFolderVariableIsRefusedBeforeAnyStart) {
  const test::ScopedEnv cache_env("ZUBRA_CACHE_DIR", "");
  EXPECT_CORE_ERROR(ensure_service(data_dir_, kFake, quick()), ErrorKind::Config,
                    "ZUBRA_CACHE_DIR is set but empty; set it to a folder, or unset it to keep the cache in the data "
                    "directory");
  EXPECT_FALSE(fs::exists(data_dir_)) << "a service was started";
}

// A read-only view of a running service's data directory (the service writes through another
// name of it): the service is found, described and stopped through the view. With none
// running, no service can start there, and the command says where and why.
TEST_F(LauncherTest, ReadOnlyViewOfTheDataDirectory) {
  if (const auto why = test::why_no_mount()) GTEST_SKIP() << *why;
  const test::TempDir views;
  const test::ReadOnlyView view(temp_.path(), views.path() / "view");
  if (!view.error().empty()) GTEST_SKIP() << "cannot mount a read-only view: " << view.error();
  const fs::path seen = view.path() / "zubra";
  const ServiceEndpoint running = start(quick());
  const pid_t pid = started_.back();

  EXPECT_EQ(ensure_service(seen, kFake, quick()).token, running.token);
  EXPECT_EQ(service_status(seen, quick()).at("running"), true);
  stop_service(seen, quick());
  const std::optional<int> exit_status = ended(pid);
  ASSERT_TRUE(exit_status) << "the service runs on";
  EXPECT_TRUE(WIFEXITED(*exit_status) && WEXITSTATUS(*exit_status) == 0) << *exit_status;

  EXPECT_EQ(service_status(seen, quick()), nlohmann::json({{"running", false}}));
  EXPECT_CORE_ERROR(ensure_service(seen, kFake, quick()), ErrorKind::Config,
                    fmt::format("{} is read-only, so no service can start there: {}", (seen / "state").string(),
                                std::make_error_code(std::errc::read_only_file_system).message()));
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
