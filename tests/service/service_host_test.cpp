// The service host in this process over a stand-in role: the wait for the data directory's
// service lock and a start refused while another service holds it.
#include "service/service_host.hpp"

#include <unistd.h>  // dup, dup2

#include <filesystem>
#include <functional>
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
    role.start_engine = [this] { events_.push_back("engine started"); };
    role.make_handler = [this](const std::string&, std::shared_ptr<std::atomic<bool>> stop) {
      events_.push_back("handler made");
      stop->store(true);
      return Handler([](const Request&) { return Response{}; });
    };
    role.shutdown_engine = [this, stops] {
      events_.push_back("engine shut down");
      return stops;
    };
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

TEST_F(ServiceHostStart, AnotherServiceHoldingTheLockEndsTheStartAndTouchesNothing) {
  const std::optional<platform::FileLock> other = taken_lock(data_dir_);
  write_other_state();
  const auto before = state_lines();
  {
    KeepStderr keep;
    EXPECT_CORE_ERROR(run_service(options_, role()), base::ErrorKind::Busy,
                      "another service is running on this data directory");
  }
  EXPECT_EQ(clock_.sleeps, 100) << "100 ms polls for 10 s";
  EXPECT_EQ(events_, std::vector<std::string>{}) << "no engine starts";
  EXPECT_EQ(state_lines(), before);
  EXPECT_FALSE(fs::exists(platform::log_path(data_dir_))) << "the error stays on the standard error it had";
  EXPECT_TRUE(platform::FileLock::held_elsewhere(platform::lock_path(data_dir_)));
}

TEST_F(ServiceHostStart, ServiceStoppingMeanwhileLetsTheStartGoOn) {
  std::optional<platform::FileLock> other = taken_lock(data_dir_);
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

}  // namespace
}  // namespace zub::service
