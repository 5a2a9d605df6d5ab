// CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF), the check value that ends
// every built-in image.
#pragma once

#include <cstdint>
#include <span>

namespace zub::base {

uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace zub::base
