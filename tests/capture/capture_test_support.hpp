// Test support for captures on the simulated board: a shared clock whose stream time runs
// out after a budget, and an engine started over a board with the capture logic loaded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/engine_handle.hpp"
#include "capture/engine_start.hpp"
#include "core/clock.hpp"
#include "sim/sim_host.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

using namespace std::chrono_literals;

// One clock for the engine and the simulator. Once armed, the simulator's sleeps (the
// stream's time) use up a budget and then block until the engine makes a stop pause (a sleep
// of 200 ms or more), so a running capture delivers the budget's traffic, then waits for its
// stop. Before arming, simulated time runs free (the reader's waits before the enable).
// close() shuts the gate again until open(), whatever the engine sleeps meanwhile: a start
// that loads the capture image pauses as long as a stop does.
class GatedClock final : public core::Clock {
 public:
  explicit GatedClock(std::chrono::nanoseconds budget) : budget_(budget) {}

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mutex_);
    if (duration >= 200ms && !closed_) open_ = true;
    now_ += duration;
    changed_.notify_all();
  }

  // Call once capture is enabled.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }

  // Shuts the gate again with no budget, for a later start that must reach the board before
  // stream time moves: the simulator's sleeps block until open(). Requires: armed.
  void close() {
    std::lock_guard lock(mutex_);
    budget_ = std::chrono::nanoseconds::zero();
    exhausted_ = false;
    open_ = false;
    closed_ = true;
  }

  // Opens the gate without moving time, so a fault due after the start is still as far off.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    closed_ = false;
    changed_.notify_all();
  }

  // The simulator's sleep.
  void stream_sleep(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    if (armed_ && !open_) {
      const auto used = std::min(duration, budget_);
      budget_ -= used;
      now_ += used;
      duration -= used;
      if (budget_ == std::chrono::nanoseconds::zero()) {
        exhausted_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
      }
    }
    now_ += duration;
  }

  // Blocks until the stream has used up its budget. Requires: armed.
  void wait_exhausted() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return exhausted_ || open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  Instant now_{};
  std::chrono::nanoseconds budget_;
  bool armed_ = false;
  bool exhausted_ = false;
  bool open_ = false;
  bool closed_ = false;  // by close(): only open() opens it
};

inline sim::SimBoardConfig capture_board(const std::string& serial) {
  sim::SimBoardConfig board;
  board.serial = serial;
  board.logic = sim::LogicKind::Capture;
  return board;
}

// An engine over one (or more) simulated boards, keeping every streamed byte.
class CaptureFixture {
 public:
  explicit CaptureFixture(std::vector<sim::SimBoardConfig> boards = {capture_board("ZUB0001")},
                          std::chrono::nanoseconds budget = 300ms)
      : clock_(std::make_shared<GatedClock>(budget)) {
    sim::SimOptions options;
    options.keep_stream = true;
    options.keep_log = true;
    options.now = [clock = clock_] { return clock->now(); };
    options.sleep = [clock = clock_](std::chrono::milliseconds d) { clock->stream_sleep(d); };
    usb_ = std::make_shared<sim::SimHost>(sim::SimConfig{std::move(boards), {}}, options);
  }

  // Starts the engine; `hook` runs on the engine thread after each watch of the capture, and
  // `adjust` may change the environment first.
  capture::EngineHandle& start(std::function<void(const capture::CaptureEngine&)> hook = {},
                               const std::function<void(capture::EngineEnvironment&)>& adjust = {}) {
    capture::EngineEnvironment environment;
    environment.usb = usb_;
    environment.clock = clock_;
    environment.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    environment.after_watch_for_test = std::move(hook);
    if (adjust) adjust(environment);
    handle_.emplace(start_engine(platform::EngineOptions{data_dir_, true}, std::move(environment)));
    return *handle_;
  }

  capture::EngineHandle& handle() { return *handle_; }
  GatedClock& clock() { return *clock_; }
  sim::SimHost& sim() { return *usb_; }
  std::filesystem::path cache_dir() const { return data_dir_ / "cache"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  zub::test::TempDir temp_;
  std::filesystem::path data_dir_ = temp_.path() / "data";
  std::shared_ptr<GatedClock> clock_;
  std::shared_ptr<sim::SimHost> usb_;
  std::optional<capture::EngineHandle> handle_;
};

}  // namespace zub::test
