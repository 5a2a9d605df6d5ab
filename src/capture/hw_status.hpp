// What the engine reads back from the capture logic: the status bits and the hardware
// counters, with the counters' JSON form. Engine thread only; CoreError on failure.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/board.hpp"

namespace zub::capture {

struct HardwareStatus {
  uint8_t control = 0;                 // CAPTURE_CTRL
  uint8_t status = 0;                  // CAPTURE_STATUS
  std::array<bool, 8> status_bits{};   // bits 0..7 of status
  std::array<bool, 2> io_levels{};     // IO0 (bit 6), IO1 (bit 7)
  bool aux_valid = false;              // whether AUX_STATUS could be read
  uint8_t aux = 0;                     // AUX_STATUS (0 when not valid)
  uint8_t aux_low = 0;                 // its bits 0..1
  bool aux_bit2 = false;               // its bit 2; false when not valid
  uint8_t phy_code = 0;                // PHY_SPEED & 0x7F
  uint8_t phy_status = 0;              // PHY_STATUS

  bool operator==(const HardwareStatus&) const = default;
};

// The board's running totals; advances are differences modulo 2^32 (2^16 for events).
struct HardwareCounters {
  uint32_t packets = 0;
  uint32_t bytes = 0;
  uint32_t drops = 0;
  uint32_t seq = 0;
  uint32_t capture_packets = 0;
  uint32_t sdram_drops = 0;
  uint16_t events = 0;

  bool operator==(const HardwareCounters&) const = default;
};

// Reads CAPTURE_CTRL, CAPTURE_STATUS, AUX_STATUS, PHY_SPEED, PHY_STATUS, one byte each.
// Throws CoreError from any read but AUX_STATUS, whose failure only marks aux invalid.
HardwareStatus read_hardware_status(core::Board& board);

// Three direct batches (0x34..0x3B, 0x44..0x47, 0x50..0x53), then the 10-byte counter block
// at 0xF5. Throws the first CoreError.
HardwareCounters read_hardware_counters(core::Board& board);

// {"bytes", "capture_packets", "drops", "events", "packets", "sdram_drops", "seq"}.
nlohmann::json hardware_counters_json(const HardwareCounters& counters);

}  // namespace zub::capture
