// The service host in this process over a stand-in role: the wait for the data directory's
// service lock and a start refused while another service holds it.
#include "service/service_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // dup, dup2

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "service/http_server.hpp"
#include "service/wait_test_support.hpp"
#include "support/expect_core_error.hpp"
#include "support/files.hpp"
#include "support/poll_until.hpp"
#include "support/temp_dir.hpp"

namespace zub::service {
namespace {

namespace fs = std::filesystem;

// The host makes the log its standard error; the test's own comes back afterwards.
class KeepStderr {
 public:
  KeepStderr() : saved_(::dup(STDERR_FILENO)) {}
  ~KeepStderr() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  KeepStderr(const KeepStderr&) = delete;
  KeepStderr& operator=(const KeepStderr&) = delete;

 private:
  int saved_;
};

using test::SleepCountingClock;
using test::taken_lock;

class ServiceHostStart : public ::testing::Test {
 protected:
  ServiceHostStart() {
    fs::create_directories(data_dir_ / "state");
    options_.data_dir = data_dir_;
    options_.port = http_serve(SocketAddress::loopback(0), [](const Request&) { return Response{}; }).port();
    options_.env = [](const char*) { return std::nullopt; };
    options_.clock = &clock_;
  }

  // An engine that only says what happened to it, and a handler that asks for the stop at once.
  // `stops` says whether the engine's shutdown ends all its threads.
  ServiceRole role(bool stops = true) {
    ServiceRole role;
    role.start_engine = [this](const std::shared_ptr<const platform::DataFolders>&, const platform::CacheFolderRemake&) {
      events_.push_back("engine started");
    };
    role.make_handler = [this](const std::string&, std::shared_ptr<std::atomic<bool>> stop) {
      events_.push_back("handler made");
      stop->store(true);
      return Handler([](const Request&) { return Response{}; });
    };
    role.shutdown_engine = [this, stops] {
      events_.push_back("engine shut down");
      return stops;
    };
    role.stop_writing = [this] { events_.push_back("writing stopped"); };
    return role;
  }

  // State files of the other service, as it wrote them.
  void write_other_state() {
    platform::write_state_file(platform::token_path(data_dir_), std::string(64, 'a'));
    platform::write_state_file(platform::port_path(data_dir_), "1");
    platform::write_state_file(platform::pid_path(data_dir_), "1");
  }

  std::vector<std::vector<std::string>> state_lines() const {
    return {test::read_lines(platform::token_path(data_dir_)), test::read_lines(platform::port_path(data_dir_)),
            test::read_lines(platform::pid_path(data_dir_))};
  }

  test::TempDir temp_;
  const fs::path data_dir_ = temp_.path() / "zubra";
  SleepCountingClock clock_;
  ServiceHostOptions options_;
  std::vector<std::string> events_;
};

// At once: a service that waited for the lock would take over from the other after a stop, as a
// service nobody asked for.
TEST_F(ServiceHostStart, AnotherServiceHoldingTheLockEndsTheStartAndTouchesNothing) {
  const std::optional<platform::FileLock> other = taken_lock(data_dir_);
  write_other_state();
  const auto before = state_lines();
  {
    KeepStderr keep;
    EXPECT_CORE_ERROR(run_service(options_, role()), base::ErrorKind::Busy,
                      "another service is running on this data directory");
  }
  EXPECT_EQ(clock_.sleeps, 0);
  EXPECT_EQ(events_, std::vector<std::string>{}) << "no engine starts";
  EXPECT_EQ(state_lines(), before);
  EXPECT_FALSE(fs::exists(platform::log_path(data_dir_))) << "the error stays on the standard error it had";
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
}

// A service whose lock file was removed under it keeps its cache folder's lock until it has
// seen this one take the lock file and stopped: that is waited for.
TEST_F(ServiceHostStart, ServiceStoppingMeanwhileLetsTheStartGoOn) {
  fs::create_directories(data_dir_ / "cache");
  std::optional<platform::FileLock> other(std::in_place, data_dir_ / "cache" / "cache.lock");
  ASSERT_TRUE(other->try_lock());
  clock_.on_sleep = [&](int sleeps) {
    if (sleeps != 12) return;
    other.reset();
    events_.push_back("other service gone");
  };
  {
    KeepStderr keep;
    run_service(options_, role());
  }
  EXPECT_EQ(clock_.sleeps, 12);
  EXPECT_EQ(events_,
            (std::vector<std::string>{"other service gone", "engine started", "handler made", "engine shut down"}));
  EXPECT_FALSE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_))) << "released on return";
  EXPECT_FALSE(fs::exists(platform::token_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::pid_path(data_dir_)));
}

// A stop that leaves engine threads running (stuck on the board or the disk) keeps the lock
// until the process ends, so no new service starts beside them.
TEST_F(ServiceHostStart, StopThatLeavesEngineThreadsRunningKeepsTheLock) {
  {
    KeepStderr keep;
    run_service(options_, role(false));
  }
  EXPECT_EQ(events_, (std::vector<std::string>{"engine started", "handler made", "engine shut down"}));
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
  EXPECT_FALSE(fs::exists(platform::port_path(data_dir_)));
}

// Runs the service on a thread of its own until it is told to stop or stops by itself.
class RunningService {
 public:
  RunningService(const ServiceHostOptions& options, ServiceRole role) : role_(std::move(role)) {
    role_.make_handler = [this](const std::string&, std::shared_ptr<std::atomic<bool>> flag) {
      const std::lock_guard lock(mutex_);
      stop_ = std::move(flag);
      return Handler([](const Request&) { return Response{}; });
    };
    result_ = std::async(std::launch::async, [this, options] { run_service(options, role_); });
  }
  ~RunningService() {
    stop();
    if (result_.valid()) result_.wait();
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  // Asks for the stop, once the service has got as far as its handler.
  void stop() {
    const std::lock_guard lock(mutex_);
    if (stop_) stop_->store(true);
  }
  // Whether run_service returned within `limit`.
  bool ended_within(std::chrono::seconds limit) { return result_.wait_for(limit) == std::future_status::ready; }
  std::future<void>& result() { return result_; }

 private:
  ServiceRole role_;
  std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> stop_;  // guarded by mutex_
  std::future<void> result_;
};

// Whatever was put in place of a state file while the service ran is left alone at its stop,
// and the stop is not held up by it: a FIFO is not opened for reading (that would wait for a
// writer for ever), an endless file is not read to its end.
TEST_F(ServiceHostStart, StopLeavesWhatReplacedAStateFileAlone) {
  struct Case {
    const char* name;
    fs::path replaced;
    std::function<void(const fs::path&)> put;
  };
  const auto fifo = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); };
  const Case cases[] = {
      {"a FIFO for the token", platform::token_path(data_dir_), fifo},
      {"a FIFO for the port", platform::port_path(data_dir_), fifo},
      {"a FIFO for the pid", platform::pid_path(data_dir_), fifo},
      {"the token a symlink to an endless file", platform::token_path(data_dir_),
       [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
  };
  KeepStderr keep;
  options_.clock = nullptr;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    RunningService service(options_, role());
    // The pid file comes last of the three.
    ASSERT_TRUE(test::poll_until([&] { return fs::exists(platform::pid_path(data_dir_)); }, std::chrono::seconds(10)));
    fs::remove(row.replaced);
    row.put(row.replaced);
    service.stop();
    const bool stopped = service.ended_within(std::chrono::seconds(20));
    if (!stopped) {
      // Let a stop blocked in the FIFO's open go on, so that the test can end.
      const int writer = ::open(row.replaced.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    service.result().get();
    EXPECT_TRUE(stopped) << "the stop was held up";
    const fs::file_status left = fs::symlink_status(row.replaced);
    EXPECT_NE(left.type(), fs::file_type::not_found) << "the replacement was removed";
    for (const fs::path& own :
         {platform::token_path(data_dir_), platform::port_path(data_dir_), platform::pid_path(data_dir_)}) {
      if (own != row.replaced) {
        EXPECT_FALSE(fs::exists(own)) << own;
      }
    }
    fs::remove(row.replaced);
  }
}

// A lock file removed under a running service (a clean-up after a crash, `rm -rf state`) would
// let `service stop` take it for gone and the next command start a second service beside it:
// the service takes its lock again where the command line looks, and publishes its state files
// again.
TEST_F(ServiceHostStart, LockFileRemovedUnderTheServiceIsTakenAgain) {
  KeepStderr keep;
  options_.clock = nullptr;
  RunningService service(options_, role());
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(platform::pid_path(data_dir_)); }, std::chrono::seconds(10)));
  const auto published = state_lines();

  fs::remove_all(data_dir_ / "state");
  EXPECT_TRUE(test::poll_until([&] { return platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)); },
                               std::chrono::seconds(10)))
      << "the lock was not taken again";
  EXPECT_TRUE(test::poll_until([&] { return state_lines() == published; }, std::chrono::seconds(10)))
      << "the state files were not written again";
  service.stop();
  ASSERT_TRUE(service.ended_within(std::chrono::seconds(20)));
  service.result().get();
  EXPECT_FALSE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
}

// A state file removed while the lock file stays (a clean-up of `state/*.port`) is written
// again at the service's next look, the lock kept as it was.
TEST_F(ServiceHostStart, StateFileRemovedUnderTheServiceIsWrittenAgain) {
  KeepStderr keep;
  options_.clock = nullptr;
  RunningService service(options_, role());
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(platform::pid_path(data_dir_)); }, std::chrono::seconds(10)));
  const auto published = state_lines();
  for (const fs::path& removed :
       {platform::port_path(data_dir_), platform::token_path(data_dir_), platform::pid_path(data_dir_)}) {
    SCOPED_TRACE(removed.filename().string());
    fs::remove(removed);
    EXPECT_TRUE(test::poll_until([&] { return state_lines() == published; }, std::chrono::seconds(10)))
        << "the state file was not written again";
  }
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
  service.stop();
  ASSERT_TRUE(service.ended_within(std::chrono::seconds(20)));
  service.result().get();
}

// When another process holds the lock at the path by then (a second service started in the
// gap), this one stops as a second service does, and leaves that one's files alone; the second
// one cannot take the cache before it has.
TEST_F(ServiceHostStart, LockFileTakenByAnotherProcessStopsTheService) {
  KeepStderr keep;
  options_.clock = nullptr;
  RunningService service(options_, role());
  ASSERT_TRUE(test::poll_until([&] { return fs::exists(platform::pid_path(data_dir_)); }, std::chrono::seconds(10)));
  const fs::path cache = data_dir_ / "cache";
  EXPECT_FALSE(platform::FileLock(cache / kCacheLockFileName).try_lock()) << "the cache is the running service's";

  const fs::path elsewhere = data_dir_ / "state" / "second.lock";
  platform::FileLock second(elsewhere);
  ASSERT_TRUE(second.try_lock());
  fs::rename(elsewhere, platform::lock_path(data_dir_));
  write_other_state();
  const auto others = state_lines();

  const bool ended = service.ended_within(std::chrono::seconds(20));
  ASSERT_TRUE(ended) << "the service runs on beside the new lock holder";
  EXPECT_CORE_ERROR(service.result().get(), base::ErrorKind::Busy,
                    "another process took the lock file " + platform::lock_path(data_dir_).string());
  EXPECT_EQ(events_, (std::vector<std::string>{"engine started", "writing stopped", "engine shut down"}));
  EXPECT_EQ(state_lines(), others);
  EXPECT_TRUE(platform::FileLock(cache / kCacheLockFileName).try_lock()) << "the cache is let go";
}

}  // namespace
}  // namespace zub::service
