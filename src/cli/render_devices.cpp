// The board table of `list`, the board check of `info` and its identity and firmware trees.
#include "cli/render_devices.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "cli/json_print.hpp"
#include "cli/output.hpp"
#include "core/board.hpp"

namespace zub::cli {

namespace {

// Column widths in characters. align_left pads but never cuts, so a serial longer than 20
// characters pushes every later column of that row to the right.
constexpr size_t kSerialWidth = 20;
constexpr size_t kDeviceWidth = 8;
constexpr size_t kFirmwareWidth = 16;
constexpr size_t kStatusWidth = 12;

// Members whose strings come from the board (or, for the command, embed its serial).
constexpr std::array<std::string_view, 4> kDeviceStringKeys = {"manufacturer", "product", "serial", "upgrade_command"};

// Exact byte comparison against each of the four names, so a key that differs only in case is left
// as it is.
bool is_device_string_key(std::string_view key) {
  for (std::string_view name : kDeviceStringKeys) {
    if (key == name) return true;
  }
  return false;
}

// A copy of `value` whose board-reported strings, at any depth, lose their control characters.
nlohmann::json without_device_controls(const nlohmann::json& value) {
  // Arrays are rebuilt element by element, so board strings inside lists of objects are cleaned as
  // well.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(without_device_controls(element));
    return out;
  }
  // Strings, numbers, booleans and null come back as copies. A string is cleaned only by the key
  // check below, never on its own.
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    // Only a string member under one of the listed keys goes through device_text. A non-string
    // member under such a key is walked like any other value, so strings nested inside it are
    // checked by their own keys.
    if (member.is_string() && is_device_string_key(key)) {
      out[key] = device_text(member.get<std::string>());
    } else {
      out[key] = without_device_controls(member);
    }
  }
  return out;
}

// Four padded columns joined by single spaces, then the message unpadded so it may run to any
// length.
void print_row(std::ostream& out, std::string_view serial, std::string_view device, std::string_view firmware,
               std::string_view status, std::string_view message) {
  out << align_left(serial, kSerialWidth) << ' ' << align_left(device, kDeviceWidth) << ' '
      << align_left(firmware, kFirmwareWidth) << ' ' << align_left(status, kStatusWidth) << ' ' << message << '\n';
}

// A blank line and the title, then the value as a tree indented by two spaces.
void print_section(std::ostream& out, std::string_view title, const nlohmann::json& value) {
  out << '\n' << title << '\n';
  print_tree(out, value, "  ");
}

}  // namespace

void print_device_list(std::ostream& out, const nlohmann::json& reply) {
  const nlohmann::json* devices = find_member(reply, "devices");
  // A missing, non-array or empty "devices" list prints only the line naming the board's expected
  // VID:PID, manufacturer and product. No header is printed.
  if (devices == nullptr || !devices->is_array() || devices->empty()) {
    out << fmt::format("no capture devices found (VID:PID {:04X}:{:04X}, manufacturer {}, product {})\n",
                       core::kBoardVid, core::kBoardPid, core::kBoardManufacturer, core::kBoardProduct);
    return;
  }
  print_row(out, "SERIAL", "DEVICE", "FIRMWARE", "STATUS", "MESSAGE");
  std::vector<std::string> upgrade_commands;
  const nlohmann::json none;
  for (const auto& board : *devices) {
    const nlohmann::json* firmware_member = find_member(board, "firmware");
    const nlohmann::json& firmware = firmware_member ? *firmware_member : none;
    print_row(out, device_field(board, "serial"), text_field(board, "bcd_device"), text_field(firmware, "version"),
              text_field(firmware, "status"), text_field(firmware, "message"));
    // Commands are gathered and printed after the table so that the rows stay aligned. They go
    // through device_text because they embed the board's serial.
    const nlohmann::json* command = find_member(firmware, "upgrade_command");
    if (command != nullptr && command->is_string()) {
      upgrade_commands.push_back(device_text(command->get<std::string>()));
    }
  }
  // The serial of the board the service has open, shown only when it is a string.
  const nlohmann::json* open = find_member(reply, "open");
  if (open != nullptr && open->is_string()) out << "\nservice holds: " << device_text(open->get<std::string>()) << '\n';
  if (!upgrade_commands.empty()) {
    out << '\n';
    for (const auto& command : upgrade_commands) out << "upgrade with: " << command << '\n';
  }
}

nlohmann::json select_device(const nlohmann::json& status_reply, const std::optional<std::string>& wanted_serial) {
  const nlohmann::json* device = find_member(status_reply, "device");
  // A missing or null device fails whether or not a serial was asked for. Only the message
  // differs.
  if (device == nullptr || device->is_null()) {
    if (wanted_serial) {
      throw base::CoreError(base::ErrorKind::NotFound, fmt::format("device {} is not connected", *wanted_serial));
    }
    throw base::CoreError(base::ErrorKind::NotFound, "no capture device is connected");
  }
  if (!wanted_serial) return *device;
  const nlohmann::json* serial = find_member(*device, "serial");
  // A missing or non-string serial becomes the empty text, which matches only an empty wanted
  // serial.
  const std::string held = serial != nullptr && serial->is_string() ? serial->get<std::string>() : std::string();
  if (held == *wanted_serial) return *device;
  // The message reaches the terminal on standard error: the board's serial goes without controls.
  throw base::CoreError(
      base::ErrorKind::NotFound,
      fmt::format("service has device {} open, not {}; run `zubra3-cli list`", device_text(held), *wanted_serial));
}

void print_info(std::ostream& out, const nlohmann::json& device) {
  // The device is cleaned once, and the top tree and both sections all print from this cleaned
  // copy.
  const nlohmann::json shown = without_device_controls(device);
  out << "device\n";
  print_tree(out, shown, "  ");
  // A non-object device prints as the top tree alone, with no sections.
  if (!shown.is_object()) return;
  if (const nlohmann::json* identity = find_member(shown, "identity")) print_section(out, "identity", *identity);
  if (const nlohmann::json* firmware = find_member(shown, "firmware")) print_section(out, "firmware", *firmware);
  const nlohmann::json* error = find_member(shown, "firmware_error");
  // "firmware_error" is not one of the cleaned keys, so it prints as the reply gave it.
  if (error != nullptr && error->is_string()) out << "\nfirmware error: " << error->get<std::string>() << '\n';
}

}  // namespace zub::cli
