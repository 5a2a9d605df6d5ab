// The real clock of the waits.
#include "service/wait_clock.hpp"

#include <thread>

namespace zub::service {

namespace {

// Reports time from the steady clock and blocks the calling thread for the whole requested
// duration.
class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

// Every caller gets the same function-local static, which is created on the first call.
WaitClock& steady_wait_clock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace zub::service
