// The simulated board leaving the bus (reboot, disconnect during a download) and coming
// back as a new device with the same serial, bus and port chain and the next address.
#include <fmt/format.h>

#include "sim/sim_bus.hpp"

namespace zub::sim {

void SimBus::vanish(Board& board, bool keep_old_firmware) {
  board.present = false;
  // Handles, records and queues of the old device are stale from here on.
  ++board.generation;
  board.keep_old_firmware = keep_old_firmware || board.config.reboot.return_mode == "old";
  if (board.config.reboot.return_mode == "never") {
    board.return_at_ms.reset();
  } else {
    board.return_at_ms = elapsed_ms() + board.config.reboot.delay_ms;
  }
  log("gone", &board, "", "ok");
}

void SimBus::update_presence() {
  const uint64_t now = elapsed_ms();
  for (Board& board : boards_) {
    if (board.present || !board.return_at_ms || now < *board.return_at_ms) continue;
    board.present = true;
    board.return_at_ms.reset();
    board.config.address = static_cast<uint8_t>(board.config.address % 127 + 1);
    board.model.restart(board.keep_old_firmware);
    board.stream.reset_endpoint();
    log("back", &board, fmt::format("addr={} app1=0x{:08X}", board.config.address, board.model.app1_version()), "ok");
  }
}

platform::TransferResult SimBus::answer_reboot(Board& board, std::string_view fields) {
  // The firmware acknowledges and then drops off the bus; the host sees the device gone
  // by its next request. A board set not to acknowledge is gone before it answers.
  if (!board.config.reboot.ack) {
    log("ctrl-out", &board, fields, "disconnected");
    vanish(board, false);
    return platform::TransferResult{0, platform::TransferError{platform::TransferFailure::Disconnected, 0}};
  }
  log("ctrl-out", &board, fields, "ok");
  vanish(board, false);
  return platform::TransferResult{0, std::nullopt};
}

}  // namespace zub::sim
