// Choosing the board a command works on, keeping it open on the engine thread, and making
// sure the capture hardware image runs on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/core_error.hpp"
#include "capture/engine.hpp"
#include "config/config_store.hpp"
#include "core/board.hpp"
#include "core/identity.hpp"
#include "core/image_store.hpp"
#include "platform/usb_host.hpp"

namespace zub::capture {

// The capture image version this software drives.
inline constexpr uint8_t kCaptureImageVersion = 2;

// Usb "device not open": for commands that need the selected or open board and find none.
base::CoreError device_not_open_error();

// The serial to work on. A requested serial (trimmed; blank counts as none) is looked up with
// ASCII case ignored and returned as typed. Otherwise the only connected board, or with
// several the remembered last_serial when one of them reports exactly it. Throws CoreError:
// the lookup's and the enumeration's errors unchanged, NotFound "no ZUB device found (...)",
// Config "{} devices are connected; pass --serial <sn>: {}".
std::string resolve_serial(platform::UsbHost& usb, const config::ConfigStore& config,
                           std::optional<std::string_view> requested);

// Lets go of the open board when its handle reported the board gone (unplugged, rebooted),
// with what was read from it, so that the next command needing the board selects and opens
// it afresh, as for a first start. Never while a capture runs: its reader still works the
// handle's queue.
void drop_disconnected_board(CaptureEngine& engine);

// Makes the board with this serial the open one, or for hardware outside 0x17xx the recorded
// one (never opened, never sent a request). Nothing happens when that board is already open
// with a known identity, or already recorded as unsupported; serials compare byte for byte.
// Otherwise the previous board is closed and the board opened afresh; identity and firmware
// version that cannot be read stay unknown. Throws CoreError from finding and opening the
// board, leaving nothing selected.
void ensure_device_open(CaptureEngine& engine, const std::string& serial);

// Where the capture image comes from; the built-in store unless a test gives another.
using CaptureImageSource = std::function<core::ImageBuffer()>;
core::ImageBuffer builtin_capture_image();

// The identity of a running capture image of the supported version, loading the image when
// anything else (or nothing readable) runs. Throws CoreError: Version for a capture image of
// another version (nothing is loaded), the image source's error unchanged, Protocol "could
// not prepare the capture hardware image: {display text}" when the load fails. The image is
// wiped on every way out.
core::HardwareIdentity ensure_capture_image(core::Board& board,
                                            const CaptureImageSource& image_source = builtin_capture_image);

// Whether a stored identity is the capture image this software drives. Throws Protocol or
// Version naming what is wrong.
void check_identity(const core::HardwareIdentity& identity);

}  // namespace zub::capture
