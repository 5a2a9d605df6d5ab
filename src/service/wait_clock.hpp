// The service side's notion of time for its waits on other processes, so tests run those waits
// on a virtual clock.
#pragma once

#include <chrono>

namespace zub::service {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real sleeps.
WaitClock& steady_wait_clock();

}  // namespace zub::service
