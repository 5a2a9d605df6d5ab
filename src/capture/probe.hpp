// The throughput probe: with capture off the board streams test data on bulk IN 0x81 while the
// host keeps eight large reads queued, then compares what arrived with the board's counters.
// Engine thread only; every wait and the measuring time go through the board's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "capture/probe_verdict.hpp"
#include "core/board.hpp"

namespace zub::capture {

inline constexpr double kDefaultProbeSeconds = 3.0;
inline constexpr double kMinProbeMeasure = 1.0;
inline constexpr double kMaxProbeMeasure = 60.0;
inline constexpr size_t kProbeTransfers = 8;
inline constexpr size_t kProbeTransferBytes = 524288;
inline constexpr std::chrono::milliseconds kProbeDrain{300};
// How long cancelled reads may take to come back before they are left to the USB layer.
inline constexpr std::chrono::milliseconds kProbeCancelLimit{5000};

// PROBE_CTRL values.
inline constexpr uint8_t kProbeOff = 0x00;
inline constexpr uint8_t kProbeArm = 0x08;
inline constexpr uint8_t kProbeStream = 0x0A;

// The measuring time for a requested duration: a value that is not finite counts as 3 s,
// then it is held to 1..60 s.
double probe_measure_seconds(double requested);

// Runs the probe: probe registers, endpoints, eight queued reads, counters before, the
// measuring period, PROBE_CTRL off, a 300 ms drain, cancel, counters after, SET_MODE run and
// SET_IDLE; the endpoints are released on every way out. Transfer errors are counted, never
// thrown. Throws CoreError from the register, vendor and counter steps and from a failed
// submit; Timeout "probe transfers did not complete after cancel" when cancelled reads are
// still out 5 s after the cancel (they are then left to the USB layer, which frees each
// with its buffer once it ends).
ProbeReport run_throughput_probe(core::Board& board, double seconds);

}  // namespace zub::capture
