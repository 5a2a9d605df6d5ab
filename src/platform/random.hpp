// Bytes from the system's cryptographic random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zub::platform {

// Fills `out` completely. The generator does not fail on Linux once booted; a refusal is a
// broken system and throws CoreError (Io).
void random_bytes(std::span<uint8_t> out);

// `count` random bytes as 2 * count lower-case hex digits (tokens, temporary names).
// Requires: count >= 1. Throws CoreError (Io) as random_bytes does.
std::string random_hex(size_t count);

}  // namespace zub::platform
