// Test support for the emulated bus: boards as the simulator describes them, the real libusb
// backend over them, and the waits a hot-plugged board needs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/board.hpp"
#include "core/board_test_support.hpp"  // log_ops, out_data
#include "core/discovery.hpp"
#include "platform/libusb_host.hpp"
#include "sim/sim_config.hpp"
#include "usb_emulation/usb_emulation.hpp"

namespace zub::test {

// The serial of the one board a test emulates.
inline constexpr const char* kSerial = "ZUB0001";

inline sim::SimBoardConfig emulated_board(std::string serial, sim::LogicKind logic = sim::LogicKind::None) {
  sim::SimBoardConfig board;
  board.serial = std::move(serial);
  board.logic = logic;
  return board;
}

inline sim::SimOptions keep_everything() {
  sim::SimOptions options;
  options.keep_log = true;
  options.keep_stream = true;
  return options;
}

// The board's record once libusb lists it at `address` (hot plugging reaches libusb through
// its event thread, a moment after the testbed changed).
inline std::optional<platform::UsbDeviceRecord> wait_listed(platform::UsbHost& host, const std::string& serial,
                                                            uint8_t address) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const platform::UsbDeviceRecord& record : host.enumerate()) {
      if (record.serial == serial && record.address == address) return record;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// Opens the board with this serial through the backend, on the real clock.
inline core::Board open_emulated(platform::UsbHost& host, const std::string& serial) {
  return core::open_board(host, core::find_board_by_serial(host, serial), core::system_clock());
}

}  // namespace zub::test
