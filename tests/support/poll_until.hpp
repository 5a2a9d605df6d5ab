// Waiting in tests for a condition, not for time: asked again and again, within a bound.
#pragma once

#include <chrono>
#include <functional>

namespace zub::test {

// Asks `done` every 10 ms until it says true or `limit` has passed; what it said last.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace zub::test
