// What the logic loaded on a board reports about itself, the scratch-byte test of the
// register window, and the wait for the capture image to answer after a load.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/board.hpp"

namespace zub::core {

struct HardwareIdentity {
  bool scratch_ok = false;
  uint8_t board_id = 0;
  uint8_t logic_version = 0;
  uint8_t magic = 0;
  std::array<uint8_t, 2> win_id{};
  uint8_t win_version = 0;
  uint8_t win_bitmap = 0;
  std::array<uint8_t, 2> module_id{};
  uint8_t module_version = 0;
  uint8_t module_bitmap = 0;

  bool operator==(const HardwareIdentity&) const = default;
};

// What the capture image presents: board 0x55, magic 0xA5, window 5A A5, module "C" 2, and a
// working scratch byte. The other fields do not count.
bool is_capture_identity(const HardwareIdentity& identity);

// "board=0x55 logic=0x12 magic=0xA5 win=5AA5/0x01 module=4302/0x00 scratch=ok"
std::string identity_text(const HardwareIdentity& identity);

// Reads the identity registers and runs the scratch test (0x5A, then 0xA5, both always
// tried), then writes the scratch byte back to 0 (a failure there is ignored).
// Throws CoreError from the register window unchanged.
HardwareIdentity read_identity(Board& board);

// Reads the identity at once and every 50 ms until it is the capture identity or 2 s have
// passed; then throws Protocol naming the last outcome.
HardwareIdentity wait_for_capture_identity(Board& board);

}  // namespace zub::core
