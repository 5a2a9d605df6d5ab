// Bringing a hung board back without unplugging it, at one of three levels of force:
// idle (1), idle and reload the capture image (2), reboot the microcontroller, wait for
// the board's return and reload the capture image (3).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/board.hpp"
#include "core/clock.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

// Returns the board, newly opened and idle. Throws CoreError: Config for a level outside
// 1..3 (nothing touched), otherwise the error of the step that failed.
Board recover_board(platform::UsbHost& host, std::string_view serial, uint8_t level, Clock& clock = system_clock());

}  // namespace zub::core
