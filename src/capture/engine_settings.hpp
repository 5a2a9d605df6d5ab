// The engine commands that set or read board settings: hardware filter, PHY speed, LEDs and
// the IO event mask. A setting the board refuses is neither stored nor saved; one made
// without an open board is stored and saved and reaches the board with the next capture.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"
#include "config/capture_config.hpp"

namespace zub::capture {

// Engine thread only; each throws the CoreError that is the command's reply. A setting stored
// but not saved (config.json could not be written) holds all the same, and its reply carries
// "not_saved" (config::note_save_failure).
nlohmann::json filter_hardware_reply(CaptureEngine& engine, const config::HwFilter& filter);
nlohmann::json speed_reply(CaptureEngine& engine, const std::string& speed);
nlohmann::json led_reply(CaptureEngine& engine, const config::LedConfig& led);
nlohmann::json io_set_reply(CaptureEngine& engine, uint8_t mask);
nlohmann::json io_get_reply(CaptureEngine& engine);

}  // namespace zub::capture
