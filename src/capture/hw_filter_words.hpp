// The 32-bit register word of one hardware filter condition.
#pragma once

#include <cstdint>

#include "config/capture_config.hpp"

namespace zub::capture {

// Bits 0..6 addr, 7..10 ep, 11 len_nz, 16 addr_en, 17 ep_en, 18 len_en, 19 enabled.
// Throws CoreError (Config) "filter address must be 0..127" (checked first) or
// "filter endpoint must be 0..15".
uint32_t condition_word(const config::HwCondition& condition);

}  // namespace zub::capture
