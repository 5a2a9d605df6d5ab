// The board service commands the engine thread runs: the throughput probe, the microcontroller
// firmware upgrade and the board recovery, with their refusals and replies. Each returns its
// reply object or throws the CoreError that is the reply; they block the engine thread for
// their whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/hw_status.hpp"
#include "capture/probe_verdict.hpp"
#include "core/board.hpp"
#include "core/clock.hpp"
#include "core/firmware.hpp"
#include "core/identity.hpp"
#include "core/image_store.hpp"
#include "platform/usb_host.hpp"

namespace zub::capture {

// Refusals.
inline constexpr std::string_view kProbeWhileCapturing = "stop capture before running a throughput probe";
inline constexpr std::string_view kUpgradeWhileCapturing = "stop capture before upgrading board firmware";
inline constexpr std::string_view kRecoverWhileCapturing = "stop capture before recovering the board";
inline constexpr std::string_view kMaintenanceInProgress = "cache maintenance is in progress";
inline constexpr std::string_view kUpgradeNeedsSerial =
    "firmware upgrade requires a device serial number; pass --serial <sn>";
inline constexpr std::string_view kDeviceNotOpen = "device not open";
// Reply messages, shown to users as they are.
inline constexpr std::string_view kRecoverDone = "设备恢复完成";
inline constexpr std::string_view kUpgradeDone = "固件升级完成";
inline constexpr std::string_view kUpgradeNotNeeded = "设备已运行当前固件，无需升级";

inline constexpr uint8_t kMinRecoveryLevel = 1;
inline constexpr uint8_t kMaxRecoveryLevel = 3;

// The engine's board state these commands read and change: references to the engine
// thread's own members, valid for one command.
struct BoardServiceState {
  std::optional<core::Board>& board;
  std::optional<core::DeviceSummary>& device;
  std::optional<core::HardwareIdentity>& identity;
  std::optional<core::FirmwareVersion>& app1_version;
  std::optional<HardwareCounters>& last_counters;
  std::optional<std::string>& hardware_error;
  std::optional<std::string>& device_error;
};

// Everything else the commands need from the engine: its USB host and clock, whether a
// capture or cache maintenance runs, and its board selection steps.
struct BoardServiceSite {
  BoardServiceSite(BoardServiceState state, platform::UsbHost& usb, core::Clock& clock)
      : state(state), usb(usb), clock(clock) {}

  BoardServiceState state;
  platform::UsbHost& usb;
  core::Clock& clock;
  bool capturing = false;
  bool maintenance = false;
  // The serial to work on for a requested one (or none). Throws CoreError.
  std::function<std::string(std::optional<std::string_view>)> resolve_serial;
  // Makes the board with this serial the open or recorded one in `state`. Throws CoreError.
  std::function<void(const std::string&)> ensure_device_open;
  // The identity of the running capture image, loading it when needed. Throws CoreError.
  std::function<core::HardwareIdentity(core::Board&)> ensure_capture_image;
  // The microcontroller firmware image; the caller wipes it. Throws CoreError.
  std::function<core::ImageBuffer()> mcu_image = [] { return core::take_builtin_image(core::AssetKind::McuFirmware); };
  // The probe itself; tests may give another.
  std::function<ProbeReport(core::Board&, double)> probe;
};

// Lets go of the open board and forgets what was read from it: board, identity, device,
// APP1 version, counters and hardware error, in that order. device_error stays.
void close_board(BoardServiceState& state);

// Makes `board` the open one with its identity and APP1 version read afresh; either read
// failing leaves that item unknown.
void adopt_board(BoardServiceState& state, core::Board board);

// Probe (serial, seconds): refused while capturing; the board chosen, opened, checked for
// 0x17xx hardware and matching firmware, the capture image made ready; then the probe and a
// counter read (its failure dropped). Reply: the probe report's JSON with "serial".
nlohmann::json probe_command(BoardServiceSite& site, const std::optional<std::string>& serial, double seconds);

// FirmwareUpgrade (serial): never chooses a board itself. Releases the engine's board, writes
// the built-in firmware unless the board already runs it, waits for the board's return and
// makes the capture image ready on it (a failure there only fills "image_error").
// Reply {"serial", "flashed", "message", "before", "after", "report"} and, after a flash,
// "image_error" (text or null).
nlohmann::json firmware_upgrade_command(BoardServiceSite& site, std::string_view serial);

// Recover (serial, level 1..3): releases the engine's board and recovers the chosen one,
// which becomes the open board. Reply {"serial", "level", "recovered": true, "message"}.
nlohmann::json recover_command(BoardServiceSite& site, const std::optional<std::string>& serial, uint8_t level);

}  // namespace zub::capture
