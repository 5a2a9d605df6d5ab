// core::Clocks for tests whose time only moves when slept on or advanced, so a wait of
// seconds costs nothing. Header-only: a suite that uses them links zub_core.
#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "core/clock.hpp"

namespace zub::test {

// Not thread-safe: one thread drives it.
class FakeClock final : public core::Clock {
 public:
  Instant now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps_.push_back(duration);
    now_ += duration;
  }
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  std::chrono::nanoseconds elapsed() const { return now_ - Instant{}; }
  const std::vector<std::chrono::nanoseconds>& sleeps() const { return sleeps_; }

 private:
  Instant now_{};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// As FakeClock, but other threads may read it while one moves it on; keeps no sleeps.
class SharedFakeClock final : public core::Clock {
 public:
  Instant now() override { return Instant(Instant::duration(ticks_.load())); }
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }
  void advance(std::chrono::nanoseconds duration) {
    ticks_.fetch_add(std::chrono::duration_cast<Instant::duration>(duration).count());
  }

 private:
  std::atomic<Instant::rep> ticks_{0};
};

}  // namespace zub::test
