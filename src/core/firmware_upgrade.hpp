// Upgrading the board's microcontroller firmware: checking the image against the running
// version, writing and verifying the APP2 slot, asking for the reboot, and waiting for the
// board to come back with the expected version.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/board.hpp"
#include "core/clock.hpp"
#include "core/firmware.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

inline constexpr uint32_t kMcuImageTag = 0x20170924;
inline constexpr size_t kMcuCodeWindowBytes = 28672;

struct UpgradeReport {
  bool flashed = false;
  std::string reason;
  FirmwareVersion current_version = 0;
  FirmwareVersion image_version = 0;
  FirmwareVersion app2_version = 0;
  bool app2_valid = false;
  uint64_t bytes = 0;

  bool operator==(const UpgradeReport&) const = default;
};

nlohmann::json upgrade_report_json(const UpgradeReport& report);

// Writes `image` into APP2 unless the board already runs its version, verifies the slot
// and requests the reboot; after a flash the Board is no longer usable. The caller keeps
// the image and wipes it. Throws CoreError (Asset, Version, Protocol, USB errors).
UpgradeReport program_app2(Board& board, std::span<const uint8_t> image);

// Finds, opens and asks the board with `serial` at once and every 200 ms for 30 s until it
// runs `expected`. Throws Timeout naming the last outcome.
Board wait_for_reboot(platform::UsbHost& host, std::string_view serial, FirmwareVersion expected,
                      Clock& clock = system_clock());

}  // namespace zub::core
