// Bytes from the system's cryptographic random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zub::platform {

// Fills `out` completely. The generator does not fail on Linux once booted; a refusal is a
// broken system and throws CoreError (Io).
void random_bytes(std::span<uint8_t> out);

}  // namespace zub::platform
