// Microcontroller firmware versions: the version word and its text, the built-in version,
// the verdict on a board's firmware with its JSON, the firmware gate, and reading the
// version of a listed board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/board.hpp"
#include "core/clock.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

// Year-2000, BCD month, BCD day, build; compared as unsigned words.
using FirmwareVersion = uint32_t;

inline constexpr FirmwareVersion kBuiltInFirmwareVersion = 0x1A1124EA;
inline constexpr std::string_view kCliName = "zubra3-cli";

// "{:04}.{:02}.{:02}.{:03}"; BCD digits above 9 count with their value.
std::string format_fw_version(FirmwareVersion version);

enum class FirmwareState { Ok, UpgradeRequired, Unsupported, NewerThanTool, Unknown };

std::string_view firmware_state_name(FirmwareState state);
std::string_view firmware_state_message(FirmwareState state);

struct FirmwareStatus {
  std::optional<std::string> version;
  std::string bundled;
  FirmwareState status = FirmwareState::Unknown;
  std::optional<bool> functional;
  bool upgrade_required = false;
  std::optional<std::string> upgrade_command;

  bool operator==(const FirmwareStatus&) const = default;
};

// "zubra3-cli firmware upgrade --serial {}". The serial comes from the board, so it is
// quoted for a shell unless it is plain [A-Za-z0-9._-] (an empty one as ''), and one that
// begins with "-" is attached as --serial=... so it cannot read as an option.
std::string upgrade_command(std::string_view serial);

FirmwareStatus build_firmware_status(bool hardware_supported, std::optional<FirmwareVersion> version,
                                     std::string_view serial);

nlohmann::json firmware_status_json(const FirmwareStatus& status);

// Throws CoreError (Version, Unsupported) for a known version other than the built-in one.
void check_firmware_compat(std::optional<FirmwareVersion> version, std::string_view serial,
                           std::string_view function);

// The APP1 version of a listed board, opened briefly; nothing on any failure or for
// unsupported hardware (which is not touched).
std::optional<FirmwareVersion> probe_firmware_version(platform::UsbHost& host, const DeviceSummary& summary,
                                                      Clock& clock = system_clock());

}  // namespace zub::core
