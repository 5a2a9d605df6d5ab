// Monotonic time and sleeping for the waits of board access, injectable so tests never
// sleep through a real timeout.
#pragma once

#include <chrono>

namespace zub::core {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Blocks the calling thread for `duration` (a test clock only moves its time on).
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The process's steady clock and real sleeps.
Clock& system_clock();

}  // namespace zub::core
