// The capture logic's engine registers on the simulated board: capture control and status,
// the PHY speed switch, the stored hardware filter, LEDs, the IO event mask and levels,
// the counters and the board time. Part of BoardModel; not thread-safe on its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/sim_config.hpp"

namespace zub::sim {

// What a PHY speed switch ends in once its time has passed.
enum class PhyOutcome {
  Done,           // status bit 1, PHY_SPEED reads the new code
  Failed,         // status bit 2
  Never,          // the status stays 0
  KeepsOldCode,   // status bit 1, but PHY_SPEED still reads the previous code
  DoneAndFailed,  // bits 1 and 2 together, with the new code
};

// The board's running totals.
struct CaptureCounters {
  uint32_t packets = 0;  // PACKET_COUNT
  uint32_t bytes = 0;    // BYTE_COUNT
  uint32_t drops = 0;    // DROP_COUNT
  uint32_t seq = 0;      // SEQ_COUNT
  uint32_t capture_packets = 0;
  uint32_t sdram_drops = 0;
  uint16_t events = 0;
};

class CaptureRegisters {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // The board time starts at 0 ticks when the registers are made; `now` defaults to the
  // steady clock.
  CaptureRegisters(const SimBoardConfig& config, Now now);

  // A freshly loaded capture logic: everything off and zero, the board time kept.
  void reset();

  // The addresses served here while the capture logic runs.
  static bool owns_indirect(uint8_t address);
  static bool owns_direct(uint8_t reg);

  // Register window access. Reads may have side effects (a pending filter apply clears).
  uint8_t read_indirect(uint8_t address);
  void write_indirect(uint8_t address, uint8_t value);
  uint8_t read_direct(uint8_t reg) const;
  // INDIRECT_INDEX was written: the timestamp or counter block is latched, so one burst
  // reads an untorn view and 0xF5 answers for the block the burst started in.
  void index_written(uint8_t address);

  // What a test may look at, without side effects.
  uint8_t peek_indirect(uint8_t address) const;
  uint8_t capture_ctrl() const { return ctrl_; }
  uint8_t capture_status() const { return status_; }
  uint8_t phy_code() const { return phy_code_; }
  uint8_t filter_mode() const { return filter_mode_; }
  uint32_t filter_slot(size_t slot) const { return slots_.at(slot); }
  uint8_t led(uint8_t address) const { return led_.at(address - kLedFirst); }
  uint8_t io_event_mask() const { return io_mask_; }
  // The board time (60 MHz ticks, 56 bits) now, and at `at`.
  uint64_t ticks() const { return ticks_at(now_()); }
  uint64_t ticks_at(std::chrono::steady_clock::time_point at) const;

  // Knobs for tests and for the stream and probe behaviour.
  void set_phy_outcome(PhyOutcome outcome) { phy_outcome_ = outcome; }
  void set_io_levels(bool io0, bool io1);
  void set_aux_status(uint8_t value) { aux_ = value; }
  void set_usage(uint8_t value) { usage_ = value; }
  CaptureCounters& counters() { return counters_; }
  const CaptureCounters& counters() const { return counters_; }

  static constexpr uint8_t kLedFirst = 0x10;
  static constexpr uint8_t kLedLast = 0x16;

 private:
  struct Block {
    uint8_t start = 0;
    std::array<uint8_t, 10> bytes{};
    uint8_t size = 0;
  };

  void settle_phy();
  Block timestamp_block() const;
  Block counter_block() const;
  uint8_t live_block_byte(uint8_t address) const;

  // Constant after construction.
  const Now now_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::milliseconds phy_switch_time_;
  const bool filter_applies_;
  const bool enable_asserts_;

  uint8_t ctrl_ = 0;
  uint8_t status_ = 0;  // bit 0 enabled; bits 6/7 IO levels
  uint8_t phy_code_ = 0x48;
  uint8_t phy_status_ = 0;
  std::optional<uint8_t> phy_target_;
  std::chrono::steady_clock::time_point phy_due_{};
  PhyOutcome phy_outcome_ = PhyOutcome::Done;
  uint8_t filter_mode_ = 0;
  uint8_t slot_index_ = 0;
  std::array<uint8_t, 4> word_{};
  std::array<uint32_t, 8> slots_{};
  std::array<uint8_t, kLedLast - kLedFirst + 1> led_{};
  uint8_t aux_ = 0;
  uint8_t io_mask_ = 0;
  uint8_t usage_ = 0;
  CaptureCounters counters_;
  std::optional<Block> latched_;
};

}  // namespace zub::sim
