// How a running capture ends: the stop command, the engine's own stop, the reader that ended
// by itself; each joins the reader and leaves a CaptureSummary.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"

namespace zub::capture {

// Longest wait for the cache writer to confirm it stored every batch of a capture.
inline constexpr std::chrono::seconds kFlushWait{10};
// The longest the stop of a capture waits when each of its bounded waits runs out: the
// reader's join, the flush's send to a full cache channel and the wait for its answer. The
// board requests around them come on top.
inline constexpr std::chrono::milliseconds kCaptureStopBound = kReaderJoinLimit + store::kCacheSendLimit + kFlushWait;
// Between capture control off and the stop of the CaptureStop command.
inline constexpr std::chrono::milliseconds kStopCommandPause{250};

inline constexpr std::string_view kReasonStopped = "stopped";
inline constexpr std::string_view kReasonReaderEnded = "reader ended";
inline constexpr std::string_view kReasonError = "error";
inline constexpr std::string_view kReaderVanishedText = "capture reader ended unexpectedly";

// Wall-clock Unix milliseconds; 0 before 1970.
uint64_t unix_time_ms();

// Ends the running capture, if any, with the reason "stopped" ("error" when the reader
// reported one). Engine thread only; never fails.
void stop_capture(CaptureEngine& engine);

// The reader of the running capture ended by itself; `message` is its exit error, if any
// (kReaderVanishedText when it left no report). Capture control off, the reader joined, the
// capture finished with the reason "reader ended" or "error".
void end_capture_after_reader(CaptureEngine& engine, std::optional<std::string> message);

// Flushes the cache writer (at most kFlushWait), sends SET_IDLE and reads the counters on an
// open board, and stores the summary. Requires: the reader has ended and the session is gone.
void finish_capture(CaptureEngine& engine, std::string serial, uint64_t started_ms,
                    std::optional<std::string> message, std::string_view reason);

// The CaptureStop command: capture control off, the pause, stop_capture, then the snapshot.
nlohmann::json capture_stop_command(CaptureEngine& engine);

}  // namespace zub::capture
