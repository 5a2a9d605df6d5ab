// The engine thread's command loop and its stop sequence.
#include "capture/engine_loop.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "base/core_error.hpp"
#include "capture/hw_registers.hpp"
#include "core/registers.hpp"

namespace zub::capture {

namespace {

// A command wait ran out; with no capture running there is nothing to look after.
void on_wait_timeout(CaptureEngine& engine) {
  if (!engine.session) return;
}

void run_stop_sequence(CaptureEngine& engine) {
  if (engine.board) reset_capture_control(*engine.board);
}

}  // namespace

void reset_capture_control(core::Board& board) {
  try {
    core::write_indirect(board, kCaptureCtrl, kCaptureOff);
  } catch (const core::CoreError&) {
    // The board is being let go of; there is nobody to report this to.
  }
}

void run_engine_loop(EngineThreadParts parts) {
  CommandReceiver commands = std::move(parts.commands);
  CaptureEngine engine(std::move(parts.options), std::move(parts.environment), std::move(parts.objects),
                       std::move(parts.cache_sender));
  while (true) {
    std::optional<EngineCommand> command;
    const platform::ReceiveStatus status = commands.receive_for(kCommandWait, command);
    if (status == platform::ReceiveStatus::Timeout) {
      on_wait_timeout(engine);
      continue;
    }
    if (status == platform::ReceiveStatus::Closed || std::holds_alternative<Shutdown>(*command)) {
      run_stop_sequence(engine);
      break;
    }
    handle_command(engine, std::move(*command));
  }
}

}  // namespace zub::capture
