// Downloading images into a board over bulk OUT, and loading the capture hardware image
// until the board presents the capture identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/board.hpp"
#include "core/identity.hpp"

namespace zub::core {

inline constexpr size_t kImageChunkBytes = 4096;
inline constexpr size_t kCaptureImageLimit = size_t{1} << 24;

// Opens the bulk endpoints and sends `image` in 4096-byte chunks, one transfer at a time,
// each waited for at most 5 s (then cancelled). The endpoints are closed again on every
// way out. Throws CoreError ("image bulk write: ...", or "device disconnected").
void download_image(Board& board, std::span<const uint8_t> image);

// Prepares the board for a download, announces and sends the image, waits up to 10 s for
// the configuration, finishes it, starts the logic and waits for the capture identity.
// The caller keeps the image and wipes it. Throws CoreError.
HardwareIdentity load_capture_image(Board& board, std::span<const uint8_t> image);

}  // namespace zub::core
