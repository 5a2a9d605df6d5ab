// The body of the thread "zub-engine": it serves the command channel one command at a time
// until Shutdown or until every sender is gone.
#pragma once

#include <chrono>

#include "capture/engine.hpp"
#include "capture/engine_commands.hpp"

namespace zub::capture {

// Longest wait for the next command, and how often the loop looks after a running capture
// (also when commands keep arriving).
inline constexpr std::chrono::milliseconds kCommandWait{250};
// Least time between two counter reads during a capture.
inline constexpr std::chrono::seconds kCounterPollInterval{1};
// Between capture control off and the stop of a running capture when the engine ends.
inline constexpr std::chrono::milliseconds kShutdownStopPause{200};

// What engine start hands the engine thread; the thread builds its CaptureEngine from it.
struct EngineThreadParts {
  platform::EngineOptions options;
  EngineEnvironment environment;
  EngineObjects objects;
  store::CacheSender cache_sender;
  CommandReceiver commands;
};

// Runs on the engine thread until Shutdown arrives or the command channel closes, then takes
// an open board out of capture mode and stops a running capture. Every kCommandWait, whether
// or not commands came meanwhile, it notices a reader that ended by itself and reads the
// board's counters once a second. On return the engine's state is released: the board is
// closed, the cache sender and the command receiver go (queued commands are dropped, their
// callers see the reply break).
void run_engine_loop(EngineThreadParts parts);

// One write of capture control 0 to the open board; a failure is ignored, since every user
// is on its way to stopping anyway.
void reset_capture_control(core::Board& board);

}  // namespace zub::capture
