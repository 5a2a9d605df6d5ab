// Firmware version texts, status verdicts and the firmware gate.
#include "core/firmware.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/discovery.hpp"
#include "core/vendor.hpp"

namespace zub::core {

namespace {

// Reported as the version of unsupported hardware, whose firmware is never read.
constexpr std::string_view kUnsupportedVersionText = "2010.01.01.001";

// Empty text is not plain, so shell_quote turns it into ''.
bool plain_shell_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string shell_quote(std::string_view text) {
  if (plain_shell_word(text)) return std::string(text);
  // Inside single quotes only the quote itself needs care: it closes the quoting, adds an escaped
  // quote and reopens, so a'b becomes 'a'\''b'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::string format_fw_version(FirmwareVersion v) {
  // Top byte plus 2000; month and day each join two nibbles as tens and units, so nibbles 1 and 2
  // give 12, and nibbles 0xA and 3 give 103; the low byte is the build.
  const unsigned year = (v >> 24) + 2000;
  const unsigned month = ((v >> 20) & 0xF) * 10 + ((v >> 16) & 0xF);
  const unsigned day = ((v >> 12) & 0xF) * 10 + ((v >> 8) & 0xF);
  const unsigned build = v & 0xFF;
  return fmt::format("{:04}.{:02}.{:02}.{:03}", year, month, day, build);
}

std::string_view firmware_state_name(FirmwareState state) {
  switch (state) {
    case FirmwareState::Ok: return "ok";
    case FirmwareState::UpgradeRequired: return "upgrade_required";
    case FirmwareState::Unsupported: return "unsupported";
    case FirmwareState::NewerThanTool: return "newer_than_tool";
    case FirmwareState::Unknown: break;
  }
  return "unknown";
}

std::string_view firmware_state_message(FirmwareState state) {
  switch (state) {
    case FirmwareState::Ok: return "正常";
    case FirmwareState::UpgradeRequired: return "需要升级固件";
    case FirmwareState::Unsupported: return "不支持的硬件版本";
    case FirmwareState::NewerThanTool: return "固件版本高于当前工具，请升级软件";
    case FirmwareState::Unknown: break;
  }
  return "无法读取固件版本";
}

std::string upgrade_command(std::string_view serial) {
  const std::string quoted = shell_quote(serial);
  // A leading "-" takes the attached form, e.g. "-x y" gives --serial='-x y'; other serials follow
  // as a separate word.
  if (serial.starts_with("-")) return fmt::format("{} firmware upgrade --serial={}", kCliName, quoted);
  return fmt::format("{} firmware upgrade --serial {}", kCliName, quoted);
}

FirmwareStatus build_firmware_status(bool hardware_supported, std::optional<FirmwareVersion> version,
                                     std::string_view serial) {
  FirmwareStatus status;
  status.bundled = format_fw_version(kBuiltInFirmwareVersion);
  // Hardware is judged before the version: unsupported boards report the fixed text whatever
  // version was passed.
  if (!hardware_supported) {
    status.version = std::string(kUnsupportedVersionText);
    status.status = FirmwareState::Unsupported;
    status.functional = false;
    return status;
  }
  if (!version) {
    // An unread version leaves version, functional and upgrade_command null, with upgrade_required
    // false.
    status.status = FirmwareState::Unknown;
    return status;
  }
  status.version = format_fw_version(*version);
  // A plain unsigned comparison of whole words; only an older word gets the upgrade command, a
  // newer one asks for a newer tool instead.
  if (*version < kBuiltInFirmwareVersion) {
    status.status = FirmwareState::UpgradeRequired;
    status.functional = false;
    status.upgrade_required = true;
    status.upgrade_command = upgrade_command(serial);
  } else if (*version == kBuiltInFirmwareVersion) {
    status.status = FirmwareState::Ok;
    status.functional = true;
  } else {
    status.status = FirmwareState::NewerThanTool;
    status.functional = false;
  }
  return status;
}

nlohmann::json firmware_status_json(const FirmwareStatus& status) {
  // Absent optional fields are written as JSON null, never omitted.
  return nlohmann::json{
      {"version", status.version ? nlohmann::json(*status.version) : nlohmann::json(nullptr)},
      {"bundled", status.bundled},
      {"status", firmware_state_name(status.status)},
      {"message", firmware_state_message(status.status)},
      {"functional", status.functional ? nlohmann::json(*status.functional) : nlohmann::json(nullptr)},
      {"upgrade_required", status.upgrade_required},
      {"upgrade_command", status.upgrade_command ? nlohmann::json(*status.upgrade_command) : nlohmann::json(nullptr)},
  };
}

void check_firmware_compat(std::optional<FirmwareVersion> version, std::string_view serial,
                           std::string_view function) {
  // An unknown version passes the gate, as does an exact match.
  if (!version || *version == kBuiltInFirmwareVersion) return;
  const std::string board = format_fw_version(*version);
  const std::string bundled = format_fw_version(kBuiltInFirmwareVersion);
  // Newer firmware is a Version error pointing at the tool; older firmware is Unsupported and
  // names the blocked function and the upgrade command.
  if (*version > kBuiltInFirmwareVersion) {
    throw base::CoreError(base::ErrorKind::Version,
                    fmt::format("board firmware {} is newer than the bundled {}; upgrade {}", board, bundled, kCliName));
  }
  throw base::CoreError(base::ErrorKind::Unsupported,
                  fmt::format("board firmware {} does not match the bundled {}; {} is unavailable; run `{}`", board,
                              bundled, function, upgrade_command(serial)));
}

std::optional<FirmwareVersion> probe_firmware_version(platform::UsbHost& host, const DeviceSummary& summary,
                                                      Clock& clock) {
  // Unsupported hardware returns before any open, so no request reaches it.
  if (!is_supported_bcd(summary.bcd_device)) return std::nullopt;
  try {
    // The board is found again by serial; a summary with an empty serial makes
    // find_board_by_serial throw Config, which ends as nothing here. The Board closes when this
    // scope ends.
    Board board = open_board(host, find_board_by_serial(host, summary.serial), clock);
    return read_app1_version(board);
  } catch (const base::CoreError&) {
    return std::nullopt;
  }
}

}  // namespace zub::core
