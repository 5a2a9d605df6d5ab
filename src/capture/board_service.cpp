// The board service commands: refusals, the order of their board steps, and their replies.
#include "capture/board_service.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "capture/probe.hpp"
#include "core/discovery.hpp"
#include "core/firmware_upgrade.hpp"
#include "core/recovery.hpp"
#include "core/vendor.hpp"

namespace zub::capture {

namespace {

using base::CoreError;
using base::ErrorKind;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

CoreError unsupported_hardware(std::string_view serial, uint16_t bcd_device, std::string_view consequence) {
  return CoreError(ErrorKind::Unsupported,
                   fmt::format("device {} reports bcdDevice 0x{:04X}; only 0x17xx hardware is supported; {}", serial,
                               bcd_device, consequence));
}

template <typename Read>
auto or_unknown(Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const CoreError&) {
    return std::nullopt;
  }
}

}  // namespace

void close_board(BoardServiceState& state) {
  state.board.reset();
  state.identity.reset();
  state.device.reset();
  state.app1_version.reset();
  state.last_counters.reset();
  state.hardware_error.reset();
}

void adopt_board(BoardServiceState& state, core::Board board) {
  const auto identity = or_unknown([&] { return core::read_identity(board); });
  const auto app1 = or_unknown([&] { return core::read_app1_version(board); });
  state.device = board.summary();
  state.board.emplace(std::move(board));
  state.identity = identity;
  state.app1_version = app1;
}

nlohmann::json probe_command(BoardServiceSite& site, const std::optional<std::string>& serial, double seconds) {
  BoardServiceState& state = site.state;
  if (site.capturing) throw CoreError(ErrorKind::Busy, std::string(kProbeWhileCapturing));
  const std::string chosen =
      site.resolve_serial(serial ? std::optional<std::string_view>(*serial) : std::nullopt);
  site.ensure_device_open(chosen);
  if (!state.device) throw CoreError(ErrorKind::Usb, std::string(kDeviceNotOpen));
  if (!core::is_supported_bcd(state.device->bcd_device)) {
    throw unsupported_hardware(chosen, state.device->bcd_device, "speed probing is unavailable");
  }
  core::check_firmware_compat(state.app1_version, chosen, "speed probing");
  if (!state.board) throw CoreError(ErrorKind::Usb, std::string(kDeviceNotOpen));
  state.identity = site.ensure_capture_image(*state.board);

  // The probe limits the duration itself.
  const ProbeReport report = site.probe ? site.probe(*state.board, seconds) : run_throughput_probe(*state.board, seconds);
  if (auto counters = or_unknown([&] { return read_hardware_counters(*state.board); })) state.last_counters = counters;

  nlohmann::json reply = probe_report_json(report);
  reply["serial"] = chosen;
  return reply;
}

nlohmann::json firmware_upgrade_command(BoardServiceSite& site, std::string_view requested) {
  BoardServiceState& state = site.state;
  const std::string serial(trim(requested));
  if (serial.empty()) throw CoreError(ErrorKind::Config, std::string(kUpgradeNeedsSerial));
  if (site.capturing) throw CoreError(ErrorKind::Busy, std::string(kUpgradeWhileCapturing));
  if (site.maintenance) throw CoreError(ErrorKind::Busy, std::string(kMaintenanceInProgress));

  const platform::UsbDeviceRecord found = core::find_board_by_serial(site.usb, serial);
  const core::DeviceSummary summary = core::summarize_device(site.usb, found);
  if (!core::is_supported_bcd(summary.bcd_device)) {
    throw unsupported_hardware(serial, summary.bcd_device, "no firmware request was sent");
  }
  // The upgrade opens the board itself, so the engine lets go of whatever it holds.
  close_board(state);

  core::FirmwareVersion before = 0;
  core::UpgradeReport report;
  std::optional<core::Board> board;
  {
    // Wiped on every way out of this block.
    const core::WipedImage image(site.mcu_image());
    board.emplace(core::open_board(site.usb, found, site.clock));
    before = core::read_app1_version(*board);
    report = core::program_app2(*board, image.bytes());
  }

  nlohmann::json reply = {
      {"serial", serial},
      {"before", core::format_fw_version(before)},
      {"after", core::format_fw_version(report.image_version)},
      {"report", core::upgrade_report_json(report)},
  };
  if (!report.flashed) {
    adopt_board(state, std::move(*board));
    reply["flashed"] = false;
    reply["message"] = kUpgradeNotNeeded;
    return reply;
  }

  // The microcontroller is rebooting: the old device is gone.
  board.reset();
  core::Board returned = core::wait_for_reboot(site.usb, serial, report.image_version, site.clock);
  nlohmann::json image_error = nullptr;
  try {
    state.identity = site.ensure_capture_image(returned);
  } catch (const CoreError& error) {
    image_error = error.display();
    state.identity.reset();
  }
  state.app1_version = or_unknown([&] { return core::read_app1_version(returned); });
  state.device = returned.summary();
  state.board.emplace(std::move(returned));

  reply["flashed"] = true;
  reply["message"] = kUpgradeDone;
  reply["image_error"] = std::move(image_error);
  return reply;
}

nlohmann::json recover_command(BoardServiceSite& site, const std::optional<std::string>& serial, uint8_t level) {
  BoardServiceState& state = site.state;
  if (level < kMinRecoveryLevel || level > kMaxRecoveryLevel) {
    throw CoreError(ErrorKind::Config,
                    fmt::format("recovery level must be between {} and {}", kMinRecoveryLevel, kMaxRecoveryLevel));
  }
  if (site.capturing) throw CoreError(ErrorKind::Busy, std::string(kRecoverWhileCapturing));
  const std::string chosen =
      site.resolve_serial(serial ? std::optional<std::string_view>(*serial) : std::nullopt);
  close_board(state);
  adopt_board(state, core::recover_board(site.usb, chosen, level, site.clock));
  state.device_error.reset();
  return nlohmann::json{
      {"serial", chosen},
      {"level", level},
      {"recovered", true},
      {"message", kRecoverDone},
  };
}

}  // namespace zub::capture
