// SIGINT, SIGTERM and SIGHUP as a stop request: they set a flag the main thread polls.
#pragma once

#include <atomic>

namespace zub::platform {

// From now on SIGINT, SIGTERM and SIGHUP set `*flag` (and do nothing else), and SIGPIPE is
// ignored. `flag` must stay alive until remove_stop_signals(). Returns false when the system
// refused a handler; the signals then keep what they had.
bool install_stop_signals(std::atomic<bool>* flag) noexcept;

// Puts the default handling of the three signals back and forgets the flag.
void remove_stop_signals() noexcept;

}  // namespace zub::platform
