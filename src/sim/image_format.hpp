// Layout of the synthetic board images: the logic image ("ZLGC", identity header, filler,
// CRC-32) and the MCU image ("ZMCU", tag, version, length, filler, CRC-32). The build's
// image generator writes them, the simulated board validates what it receives, and tests
// make images of other sizes with them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zub::sim {

inline constexpr uint32_t kMcuHeaderTag = 0x20170924;
inline constexpr size_t kMcuCodeWindow = 28672;
inline constexpr size_t kLogicHeaderBytes = 16;
inline constexpr size_t kMcuHeaderBytes = 16;
inline constexpr uint32_t kFillerSeed = 0x5A17C0DE;

// What a logic image's header says about the logic it configures.
struct LogicHeader {
  uint8_t board_id = 0x55;
  uint8_t logic_version = 0x12;
  uint8_t magic = 0xA5;
  std::array<uint8_t, 4> window{0x5A, 0xA5, 0x01, 0x0F};
  std::array<uint8_t, 2> module_id{0x43, 0x02};
  uint8_t module_version = 0x00;
  uint8_t module_bitmap = 0x00;
};

LogicHeader capture_image_header();
LogicHeader device_image_header();

// Requires: size >= kLogicHeaderBytes + 4.
std::vector<uint8_t> make_logic_image(const LogicHeader& header, size_t size);
// Requires: size >= kMcuHeaderBytes + 4.
std::vector<uint8_t> make_mcu_image(uint32_t version, size_t size);

// The header of a valid logic image (magic, CRC), else nothing.
std::optional<LogicHeader> check_logic_image(std::span<const uint8_t> image);
// The version of a valid MCU image (tag, nonzero version, length field, size within the
// code window, CRC), else nothing.
std::optional<uint32_t> check_mcu_image(std::span<const uint8_t> image);

}  // namespace zub::sim
