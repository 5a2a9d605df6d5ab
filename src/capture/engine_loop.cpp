// The engine thread's command loop and its stop sequence.
#include "capture/engine_loop.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/core_error.hpp"
#include "capture/capture_stop.hpp"
#include "capture/hw_registers.hpp"
#include "capture/hw_status.hpp"
#include "core/registers.hpp"

namespace zub::capture {

namespace {

void poll_counters(CaptureEngine& engine) {
  const core::Clock::Instant now = engine.clock().now();
  if (now - engine.counters_polled_at < kCounterPollInterval) return;
  engine.counters_polled_at = now;
  if (!engine.board) return;
  try {
    engine.last_counters = read_hardware_counters(*engine.board);
    engine.hardware_error.reset();
  } catch (const base::CoreError& error) {
    engine.hardware_error = base::core_error_text(error);
  }
}

// The watch of a running capture: its reader may have ended by itself; otherwise the
// counters are due once a second.
void watch_capture(CaptureEngine& engine) {
  if (!engine.session) return;
  std::future<std::optional<std::string>>& done = engine.session->reader_done;
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    poll_counters(engine);
    return;
  }
  std::optional<std::string> message;
  try {
    message = done.get();
  } catch (const std::future_error&) {
    message = std::string(kReaderVanishedText);
  }
  end_capture_after_reader(engine, std::move(message));
}

void run_stop_sequence(CaptureEngine& engine) {
  if (engine.board) reset_capture_control(*engine.board);
  if (engine.session) {
    engine.clock().sleep_for(kShutdownStopPause);
    stop_capture(engine);
  }
}

}  // namespace

void reset_capture_control(core::Board& board) {
  try {
    core::write_indirect(board, kCaptureCtrl, kCaptureOff);
  } catch (const base::CoreError&) {
    // The board is being let go of; there is nobody to report this to.
  }
}

void run_engine_loop(EngineThreadParts parts) {
  CommandReceiver commands = std::move(parts.commands);
  CaptureEngine engine(std::move(parts.options), std::move(parts.environment), std::move(parts.objects),
                       std::move(parts.cache_sender));
  // Commands arriving faster than the wait would keep every wait from running out, so the
  // watch has a time of its own: it runs when a wait runs out or once a command ends past it.
  core::Clock::Instant watch_due = engine.clock().now() + kCommandWait;
  while (true) {
    std::optional<EngineCommand> command;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(watch_due - engine.clock().now());
    const platform::ReceiveStatus status =
        commands.receive_for(std::clamp(left, std::chrono::milliseconds(0), kCommandWait), command);
    if (status == platform::ReceiveStatus::Closed ||
        (status == platform::ReceiveStatus::Received && std::holds_alternative<Shutdown>(*command))) {
      run_stop_sequence(engine);
      break;
    }
    if (status == platform::ReceiveStatus::Received) handle_command(engine, std::move(*command));
    if (status == platform::ReceiveStatus::Timeout || engine.clock().now() >= watch_due) {
      watch_capture(engine);
      if (engine.environment.after_watch_for_test) engine.environment.after_watch_for_test(engine);
      watch_due = engine.clock().now() + kCommandWait;
    }
  }
}

}  // namespace zub::capture
