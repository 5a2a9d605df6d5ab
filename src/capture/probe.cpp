// The throughput probe's board sequence and its reads on bulk IN.
#include "capture/probe.hpp"

#include <algorithm>
#include <cmath>

#include "base/core_error.hpp"
#include "capture/hw_registers.hpp"
#include "capture/hw_status.hpp"
#include "core/discovery.hpp"
#include "core/registers.hpp"
#include "core/usb_errors.hpp"
#include "core/vendor.hpp"
#include "platform/usb_host.hpp"

namespace zub::capture {

namespace {

using std::chrono::milliseconds;
using Instant = core::Clock::Instant;

constexpr milliseconds kMeasureWait{100};
constexpr milliseconds kDrainWait{50};
constexpr milliseconds kCancelStep{50};
// Reads still out after the cancel limit get one last short chance inside the release.
constexpr milliseconds kReleaseWait{50};

constexpr const char* kCancelTimeout = "probe transfers did not complete after cancel";

void set_probe_ctrl(core::Board& board, uint8_t value) { core::write_batch(board, {{kProbeCtrl, value}}); }

// Up to `step`, and no further than `until` (rounded up, so a wait never ends just short).
milliseconds wait_before(core::Clock& clock, Instant until, milliseconds step) {
  const auto left = until - clock.now();
  if (left <= Instant::duration::zero()) return milliseconds(0);
  return std::min(step, std::chrono::ceil<milliseconds>(left));
}

void submit(platform::BulkQueue& in, size_t slot) {
  try {
    in.submit(slot, kProbeTransferBytes);
  } catch (const platform::HostError& error) {
    throw core::map_host_error(error);
  }
}

struct Tally {
  uint64_t host_bytes = 0;
  uint64_t read_errors = 0;
};

// Takes completions until `until`, queueing each buffer again at once so the endpoint never
// runs dry. Errors count only while measuring.
void read_until(platform::BulkQueue& in, core::Clock& clock, Instant until, milliseconds step, bool count_errors,
                Tally& tally) {
  while (clock.now() < until) {
    const auto done = in.next_completion(wait_before(clock, until, step));
    if (!done) continue;
    if (done->result.ok()) {
      tally.host_bytes += done->result.length;
    } else if (count_errors) {
      ++tally.read_errors;
    }
    submit(in, done->slot);
  }
}

// Cancels the reads and takes their completions; false when some are still out at the limit.
bool cancel_and_wait(platform::BulkQueue& in, core::Clock& clock) {
  in.cancel_all();
  const Instant limit = clock.now() + kProbeCancelLimit;
  while (in.pending() > 0) {
    if (clock.now() >= limit) return false;
    in.next_completion(kCancelStep);
  }
  return true;
}

template <typename Step>
void ignoring_errors(Step&& step) {
  try {
    step();
  } catch (const base::CoreError&) {
    // The probe's outcome does not depend on it.
  }
}

}  // namespace

double probe_measure_seconds(double requested) {
  if (!std::isfinite(requested)) requested = kDefaultProbeSeconds;
  return std::clamp(requested, kMinProbeMeasure, kMaxProbeMeasure);
}

ProbeReport run_throughput_probe(core::Board& board, double seconds) {
  ignoring_errors([&] { core::write_indirect(board, kCaptureCtrl, kCaptureOff); });
  set_probe_ctrl(board, kProbeOff);
  set_probe_ctrl(board, kProbeArm);
  core::vendor_out(board, core::kSetMode, core::kModeRun, 0);
  core::write_batch(board, {{kProbeParam, 0xFF}});
  core::write_batch(board, {{kProbeParam + 1, 0x0F}});
  core::write_batch(board, {{kProbeParam + 2, 0x00}});
  core::write_batch(board, {{kProbeParam + 3, 0x00}});

  // Letting go of the endpoints on any way out cancels the queued reads.
  core::BulkEndpoints endpoints = core::open_stream_endpoints(board);
  platform::BulkQueue& in = *endpoints.in;
  core::Clock& clock = board.clock();
  const auto measure = std::chrono::duration_cast<Instant::duration>(
      std::chrono::duration<double>(probe_measure_seconds(seconds)));

  for (size_t slot = 0; slot < kProbeTransfers; ++slot) submit(in, slot);
  const HardwareCounters before = read_hardware_counters(board);

  const Instant start = clock.now();
  set_probe_ctrl(board, kProbeStream);
  Tally tally;
  try {
    read_until(in, clock, start + measure, kMeasureWait, true, tally);
  } catch (const base::CoreError&) {
    // A read that cannot be queued again ends the probe; the board stops streaming first.
    ignoring_errors([&] { set_probe_ctrl(board, kProbeOff); });
    throw;
  }
  set_probe_ctrl(board, kProbeOff);
  read_until(in, clock, clock.now() + kProbeDrain, kDrainWait, false, tally);
  const Instant end = clock.now();

  if (!cancel_and_wait(in, clock)) {
    // A board that never gives its reads back must not hang the engine: the USB layer keeps
    // each read with its buffer until it ends.
    in.release(kReleaseWait);
    endpoints = {};
    throw base::CoreError(base::ErrorKind::Timeout, kCancelTimeout);
  }

  const HardwareCounters after = read_hardware_counters(board);
  ignoring_errors([&] { core::vendor_out(board, core::kSetMode, core::kModeRun, 0); });
  ignoring_errors([&] { core::vendor_out(board, core::kSetIdle, 0, 0); });

  ProbeMeasurement measured;
  measured.seconds = std::chrono::duration<double>(end - start).count();
  measured.host_bytes = tally.host_bytes;
  // The board's counters are 32 bits wide; unsigned differences stay right across a wrap.
  measured.hardware_bytes = static_cast<uint32_t>(after.bytes - before.bytes);
  measured.packets = static_cast<uint32_t>(after.packets - before.packets);
  measured.seq = static_cast<uint32_t>(after.seq - before.seq);
  measured.drops = static_cast<uint32_t>(after.drops - before.drops);
  measured.read_errors = tally.read_errors;
  measured.link_speed = board.summary().speed;
  return judge_probe(measured);
}

}  // namespace zub::capture
