// A caller's "has it gone?" for engine requests, counting how often a waiting request asked,
// so that a test can wait until a request waits (it asks every check interval) before it moves
// the request clock on or lets the engine go, or until it has stopped waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace zub::test {

class CallerProbe {
 public:
  // What the request asks; it shares the probe's state, so it may outlive the probe.
  std::function<bool()> gone() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->asks;
      state->asked.notify_all();
      return state->hung_up;
    };
  }

  // Returns how often the request had asked before: its next ask sees the hang-up.
  int hang_up() {
    std::lock_guard lock(state_->mutex);
    state_->hung_up = true;
    return state_->asks;
  }

  // Tells the probe that the request has returned (or thrown); it asks no more.
  void request_ended() {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->asked.notify_all();
  }

  int asks() const {
    std::lock_guard lock(state_->mutex);
    return state_->asks;
  }

  // Blocks until the request has asked `count` times in all; false when it has not within 30 s.
  bool wait_for_asks(int count) const {
    std::unique_lock lock(state_->mutex);
    return state_->asked.wait_for(lock, std::chrono::seconds(30), [&] { return state_->asks >= count; });
  }

  // As wait_for_asks, but also returns (true) once request_ended() was called.
  bool wait_for_asks_or_end(int count) const {
    std::unique_lock lock(state_->mutex);
    return state_->asked.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return state_->ended || state_->asks >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable asked;
    // Guarded by mutex.
    int asks = 0;
    bool hung_up = false;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zub::test
