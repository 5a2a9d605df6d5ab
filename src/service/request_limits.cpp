// The probe's seconds and limit, shared by the command that sends a probe and the route that
// serves it.
#include "service/request_limits.hpp"

#include <cmath>
#include <cstdint>

namespace zub::service {

namespace {

constexpr double kMinProbeSeconds = 1.0;
constexpr double kMaxProbeSeconds = 120.0;
constexpr std::chrono::seconds kProbeMargin{90};

}  // namespace

double probe_seconds(double requested) {
  double seconds = requested;
  if (seconds < kMinProbeSeconds) seconds = kMinProbeSeconds;
  if (seconds > kMaxProbeSeconds) seconds = kMaxProbeSeconds;
  return seconds;
}

std::chrono::seconds probe_limit(double seconds) {
  const double whole = std::isnan(seconds) ? 0.0 : std::trunc(seconds);
  return std::chrono::seconds(static_cast<int64_t>(whole)) + kProbeMargin;
}

}  // namespace zub::service
