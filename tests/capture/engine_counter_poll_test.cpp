// The engine thread's counter poll during a capture on the simulated board: at most once a
// second, a failed read shown beside the previous counters, and cleared by the next good one.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "capture/engine_handle.hpp"
#include "capture/engine_start.hpp"
#include "core/clock.hpp"
#include "sim/sim_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::capture {
namespace {

using namespace std::chrono_literals;

// The engine's time: moved on by its own sleeps and by the test's script only.
class StepClock final : public core::Clock {
 public:
  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }

 private:
  std::mutex mutex_;
  Instant now_{};  // guarded by mutex_
};

// The simulator's time. Runs free until metered; then its sleeps (the stream's time) wait for
// budget the test hands out with run(), until released.
class MeteredClock {
 public:
  core::Clock::Instant now() {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    if (metered_) {
      changed_.wait(lock, [&] { return budget_ > 0ns || !metered_; });
      if (metered_) budget_ -= std::min(duration, budget_);
    }
    now_ += duration;
    changed_.notify_all();
  }

  void meter() {
    std::lock_guard lock(mutex_);
    metered_ = true;
  }

  // Lets the stream run for `budget` of its time and waits until it has.
  void run(std::chrono::nanoseconds budget) {
    std::unique_lock lock(mutex_);
    budget_ += budget;
    changed_.notify_all();
    changed_.wait(lock, [&] { return budget_ == 0ns || !metered_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    metered_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  core::Clock::Instant now_{};
  std::chrono::nanoseconds budget_{0};
  bool metered_ = false;
};

// Steps the engine thread's passes: each stage is reached on the engine thread once the poll
// it waits for happened, then holds (no further poll) until the test resumes it.
class PollScript {
 public:
  explicit PollScript(StepClock& clock) : clock_(clock) {}

  // Engine thread: after each pass whose command wait ran out.
  void on_pass(const CaptureEngine& engine) {
    if (!engine.session) return;
    std::lock_guard lock(mutex_);
    switch (step_) {
      case 0:
        polled_at_ = engine.counters_polled_at;
        clock_.advance(999ms);
        step_ = 1;
        break;
      case 1:
        no_poll_before_a_second_ = engine.counters_polled_at == polled_at_;
        clock_.advance(1ms);
        step_ = 2;
        break;
      default:
        if (reached_ < step_ - 1) {
          if (engine.counters_polled_at == polled_at_) break;
          polled_at_ = engine.counters_polled_at;
          reached_ = step_ - 1;
          changed_.notify_all();
        }
        if (resumed_ < reached_) break;
        clock_.advance(1s);
        ++step_;
        break;
    }
  }

  // Test thread: waits until poll number `poll` (from 1) has run, and holds the engine there.
  void await_poll(int poll) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_ >= poll; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = reached_;
  }
  bool no_poll_before_a_second() {
    std::lock_guard lock(mutex_);
    return no_poll_before_a_second_;
  }

 private:
  StepClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  int step_ = 0;
  int reached_ = 0;
  int resumed_ = 0;
  core::Clock::Instant polled_at_{};
  bool no_poll_before_a_second_ = false;
};

constexpr const char* kBoards = R"("boards": [{"serial": "ZUB0001", "logic": "capture"}])";

TEST(EngineCounterPoll, FailedReadKeepsThePreviousCountersUntilTheNextGoodRead) {
  zub::test::TempDir temp;
  const std::filesystem::path sim_config = temp.path() / "sim.json";
  zub::test::write_file(sim_config, std::string("{") + kBoards + "}");

  auto engine_clock = std::make_shared<StepClock>();
  auto sim_clock = std::make_shared<MeteredClock>();
  sim::SimOptions sim_options;
  sim_options.config_path = sim_config;
  sim_options.now = [sim_clock] { return sim_clock->now(); };
  sim_options.sleep = [sim_clock](std::chrono::milliseconds d) { sim_clock->sleep(d); };
  auto usb = std::make_shared<sim::SimHost>(sim_options);

  PollScript script(*engine_clock);
  EngineEnvironment environment;
  environment.usb = usb;
  environment.clock = engine_clock;
  environment.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  environment.after_watch_for_test = [&script](const CaptureEngine& engine) { script.on_pass(engine); };
  EngineHandle handle = start_engine(platform::EngineOptions{temp.path() / "data", true}, std::move(environment));

  const nlohmann::json started = handle.capture_start(StartRequest{});
  ASSERT_EQ(started["capture"]["running"], true);
  sim_clock->meter();

  script.await_poll(1);
  EXPECT_TRUE(script.no_poll_before_a_second());
  const nlohmann::json good = handle.status(std::nullopt)["capture"];
  EXPECT_EQ(good["hardware_error"], nullptr);
  ASSERT_TRUE(good["hardware"].is_object());
  // The next register read fails once; meanwhile the board sends more, so its counters move on.
  zub::test::write_file(sim_config, std::string("{") + kBoards + R"(, "faults": [{"on": "ctrl-in", "serial": "ZUB0001",
                            "request": "0x7C", "count": 1, "action": "fault"}]})");
  std::filesystem::last_write_time(sim_config, std::filesystem::last_write_time(sim_config) + 2s);
  sim_clock->run(200ms);
  script.resume();

  script.await_poll(2);
  const nlohmann::json failed = handle.status(std::nullopt)["capture"];
  EXPECT_EQ(failed["hardware_error"], "usb error: hardware read batch: hardware fault");
  EXPECT_EQ(failed["hardware"], good["hardware"]);
  EXPECT_EQ(failed["running"], true);
  script.resume();

  script.await_poll(3);
  const nlohmann::json recovered = handle.status(std::nullopt)["capture"];
  EXPECT_EQ(recovered["hardware_error"], nullptr);
  ASSERT_TRUE(recovered["hardware"].is_object());
  EXPECT_GT(recovered["hardware"]["bytes"].get<uint64_t>(), good["hardware"]["bytes"].get<uint64_t>());

  sim_clock->release();
  EXPECT_EQ(handle.capture_stop()["capture"]["last"]["reason"], "stopped");
}

}  // namespace
}  // namespace zub::capture
