// Test support for the capture hardware settings: a simulated capture board on a fake
// clock, its register trace since the board was opened, and the trace lines the host's
// register accesses make.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/board_test_support.hpp"
#include "sim/capture_registers.hpp"

namespace zub::test {

inline const char* const kSerial = "ZUB0001";

// An indirect write: "write 08=AA 09=VV".
inline std::string set(uint8_t address, uint8_t value) {
  return fmt::format("write 08={:02X} 09={:02X}", address, value);
}

// read_indirect_byte: the index, then one data read.
inline std::vector<std::string> get(uint8_t address) { return {fmt::format("write 08={:02X}", address), "read 09"}; }

// Trace lines built up in order from single lines and groups of lines.
class Trace {
 public:
  Trace& operator<<(std::string line) {
    lines_.push_back(std::move(line));
    return *this;
  }
  Trace& operator<<(const std::vector<std::string>& lines) {
    lines_.insert(lines_.end(), lines.begin(), lines.end());
    return *this;
  }
  Trace& repeat(const std::vector<std::string>& lines, size_t times) {
    for (size_t i = 0; i < times; ++i) *this << lines;
    return *this;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// write_filter_condition(slot, word): one batch of ten pairs.
inline std::string slot_write(uint8_t slot, uint32_t word) {
  return fmt::format("write 08=E7 09={:02X} 08=E8 09={:02X} 08=E9 09={:02X} 08=EA 09={:02X} 08=EB 09={:02X}", slot,
                     word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF, word >> 24);
}

// One capture-logic board, opened on a fake clock.
class CaptureBoard {
 public:
  explicit CaptureBoard(std::vector<sim::FaultRule> faults = {},
                        const std::function<void(sim::SimBoardConfig&)>& tune = {})
      : sim_(make_config(tune), std::move(faults)) {
    sim_.open();
    trace_start_ = model().trace().size();
  }

  core::Board& board() { return sim_.board(); }
  FakeClock& clock() { return sim_.clock(); }
  SimBoardFixture& sim() { return sim_; }

  sim::BoardModel model() { return *sim_.host().board_model_for_test(kSerial); }
  sim::CaptureRegisters registers() { return model().capture_registers(); }
  void change(const std::function<void(sim::CaptureRegisters&)>& change) {
    sim_.host().change_board_for_test(kSerial, [&](sim::BoardModel& m) { change(m.capture_registers()); });
  }

  // What the board applied since it was opened.
  std::vector<std::string> trace() {
    auto lines = model().trace();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(trace_start_));
    return lines;
  }

 private:
  static sim::SimBoardConfig make_config(const std::function<void(sim::SimBoardConfig&)>& tune) {
    auto config = sim_board(kSerial);
    config.logic = sim::LogicKind::Capture;
    if (tune) tune(config);
    return config;
  }

  SimBoardFixture sim_;
  size_t trace_start_ = 0;
};

}  // namespace zub::test
