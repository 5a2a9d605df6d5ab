// How long the command line waits for each kind of request, and how much sooner the service
// gives up on one: the service answers "timed out" while its caller still listens, and a
// command it gave up on while queued is never carried out.
#pragma once

#include <chrono>

namespace zub::service {

// Per wait for reply bytes.
inline constexpr std::chrono::seconds kReadLimit{30};       // GET and the light POSTs
inline constexpr std::chrono::seconds kChangeLimit{60};     // capture, speed, cache changes
inline constexpr std::chrono::seconds kBoardLimit{180};     // firmware upgrade, recovery
inline constexpr std::chrono::seconds kExportLimit{900};
inline constexpr std::chrono::milliseconds kHealthLimit{700};

// The probe's measuring seconds as the command line sends them: below 1 raised to 1, above 120
// lowered to 120, NaN kept.
double probe_seconds(double requested);
// The probe request's limit: the whole seconds of `seconds` (0 for NaN) plus 90 s for the
// board's setup and drain.
std::chrono::seconds probe_limit(double seconds);

// How much sooner than its caller the service gives up on a request, so that its reply still
// reaches the caller.
inline constexpr std::chrono::seconds kServiceAnswerMargin{5};
static_assert(kReadLimit > kServiceAnswerMargin);

// How long the service may wait for the engine on a request whose caller waits `caller_limit`.
constexpr std::chrono::milliseconds service_wait(std::chrono::milliseconds caller_limit) {
  return caller_limit - kServiceAnswerMargin;
}

}  // namespace zub::service
