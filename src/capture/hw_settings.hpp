// Capture hardware settings on an open board: capture configuration and enable, the PHY
// speed switch, the hardware filter and the LEDs. Every operation runs on the engine
// thread, stops at the first failing register access and throws that access's CoreError;
// every wait goes through the board's clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/capture_config.hpp"
#include "core/board.hpp"

namespace zub::capture {

// "hs", "fs", "ls", "fs_pre". Requires: code < kSpeedCodeCount.
std::string_view speed_name(uint8_t code);
// The PHY's code of a speed: 0x48, 0x45, 0x46, 0x47. Requires: code < kSpeedCodeCount.
uint8_t phy_speed_code(uint8_t code);

// Configures a capture: CAPTURE_CTRL off then configuring, the PHY speed (untouched when
// `speed` is "auto" in any ASCII case), the hardware filter, the IO event mask (written,
// then read back for its error only), then SET_MODE run. `speed_code` is the text's code
// from the speed parser, read only when the speed is not automatic. Returns whether the
// speed is automatic. Throws CoreError; Config "unknown capture speed `{speed}`" for code 4.
bool configure_capture(core::Board& board, std::string_view speed, uint8_t speed_code, const config::HwFilter& filter,
                       uint8_t io_mask);

// Checks the filter (nothing is written when it fails), writes the masks, all eight slots
// (zero words after the last condition) and FILTER_MODE, then asks the board to apply it
// and polls every 1 ms. Throws CoreError; Timeout "hardware filter did not apply" after 50 ms.
void write_hw_filter(core::Board& board, const config::HwFilter& filter);

// Switches the PHY to speed `code` (0..3) and polls its status every 5 ms for up to 2 s.
// Returns the PHY code read back (0x48 for hs). Throws CoreError: Protocol for a failed
// switch or a wrong readback, Timeout when the switch never completes.
uint8_t switch_phy_speed(core::Board& board, uint8_t code);

// Writes the LED registers, LED_MODE last. Throws CoreError; Config "LED mode must be 0..3"
// before anything is written.
void apply_led(core::Board& board, const config::LedConfig& led);

// Sets CAPTURE_CTRL to 0x11 (automatic speed) or 0x01 and polls the enable bit every 5 ms
// for up to 500 ms. Throws CoreError; Protocol "capture enable bit did not assert".
void enable_capture(core::Board& board, bool automatic);

}  // namespace zub::capture
