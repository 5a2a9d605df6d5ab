// The capture engine's shared parts.
#include "capture/engine.hpp"

namespace zub::capture {

std::shared_ptr<core::Clock> shared_system_clock() {
  // An empty owner: the system clock lives for the whole process.
  return std::shared_ptr<core::Clock>(std::shared_ptr<core::Clock>(), &core::system_clock());
}

}  // namespace zub::capture
