// The standard USB descriptors a simulated board presents: device, configuration (interface 0
// with its endpoints) and strings, as the bytes a host reads over EP0 or from sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/sim_config.hpp"

namespace zub::sim {

// String descriptor indexes; a string the board cannot deliver has index 0.
inline constexpr uint8_t kManufacturerString = 1;
inline constexpr uint8_t kProductString = 2;
inline constexpr uint8_t kSerialString = 3;
inline constexpr uint16_t kLanguageEnglishUs = 0x0409;

std::vector<uint8_t> device_descriptor(const SimBoardConfig& board);
// The one configuration: interface 0, alternate setting 0, the board's endpoints.
std::vector<uint8_t> configuration_descriptor(const SimBoardConfig& board);
// Index 0 is the language list; nothing for a string the board does not have.
std::optional<std::vector<uint8_t>> string_descriptor(const SimBoardConfig& board, uint8_t index);
// UTF-16LE string descriptor of UTF-8 text (bLength caps it at 126 UTF-16 units).
std::vector<uint8_t> encode_string_descriptor(std::string_view text);

// What Linux shows in a device's sysfs "speed" attribute: "480" for high speed.
std::string_view sysfs_speed(platform::UsbSpeed speed);

}  // namespace zub::sim
