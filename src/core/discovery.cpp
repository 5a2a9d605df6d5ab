// Capture board discovery: matching, listing, choosing by serial and opening.
#include "core/discovery.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "core/usb_errors.hpp"

namespace zub::core {

namespace {

// Wraps enumeration so that a backend HostError reaches callers as the CoreError that
// map_host_error builds from it.
std::vector<platform::UsbDeviceRecord> enumerate_devices(platform::UsbHost& host) {
  try {
    return host.enumerate();
  } catch (const platform::HostError& error) {
    throw map_host_error(error);
  }
}

// Four upper-case hex digits after "0x", zero-padded: 0x5dc gives "0x05DC".
std::string hex16(uint16_t value) { return fmt::format("0x{:04X}", value); }

}  // namespace

std::string_view speed_name(platform::UsbSpeed speed) {
  using platform::UsbSpeed;
  // No default case, so Unknown and any value outside the enumerators leave the switch and get
  // "unknown".
  switch (speed) {
    case UsbSpeed::Low: return "low";
    case UsbSpeed::Full: return "full";
    case UsbSpeed::High: return "high";
    case UsbSpeed::Super: return "super";
    case UsbSpeed::SuperPlus: return "super_plus";
    case UsbSpeed::Unknown: break;
  }
  return "unknown";
}

std::optional<BoardStrings> read_board_strings(platform::UsbHost& host, const platform::UsbDeviceRecord& device) {
  // The backend's pair is taken as manufacturer first, product second.
  auto strings = host.read_strings(device);
  if (!strings) return std::nullopt;
  return BoardStrings{std::move(strings->first), std::move(strings->second)};
}

std::optional<BoardStrings> match_board(platform::UsbHost& host, const platform::UsbDeviceRecord& device) {
  // A device whose strings cannot be read counts as no board, so list_boards and
  // find_board_by_serial skip it.
  if (device.vid != kBoardVid || device.pid != kBoardPid) return std::nullopt;
  auto strings = read_board_strings(host, device);
  if (!strings) return std::nullopt;
  // Exact, case-sensitive comparison: "zub" or "ZUB " does not match.
  if (strings->manufacturer != kBoardManufacturer || strings->product != kBoardProduct) return std::nullopt;
  return strings;
}

DeviceSummary make_device_summary(const platform::UsbDeviceRecord& device, const BoardStrings& strings) {
  DeviceSummary summary;
  // A device without a serial and one reporting an empty serial give the same summary.
  summary.serial = device.serial.value_or("");
  summary.vid = device.vid;
  summary.pid = device.pid;
  summary.manufacturer = strings.manufacturer;
  summary.product = strings.product;
  summary.bus_id = device.bus_id;
  summary.address = device.address;
  summary.port_chain = device.port_chain;
  summary.speed = std::string(speed_name(device.speed));
  summary.bcd_device = device.bcd_device;
  return summary;
}

DeviceSummary summarize_device(platform::UsbHost& host, const platform::UsbDeviceRecord& device) {
  auto strings = read_board_strings(host, device);
  // The record's own strings stand in, each empty when absent, so the summary is always built.
  if (!strings) strings = BoardStrings{device.manufacturer.value_or(""), device.product.value_or("")};
  return make_device_summary(device, *strings);
}

std::vector<DeviceSummary> list_boards(platform::UsbHost& host) {
  std::vector<DeviceSummary> boards;
  // Strings are read for every VID/PID match; the output keeps enumeration order.
  for (const auto& device : enumerate_devices(host)) {
    if (auto strings = match_board(host, device)) boards.push_back(make_device_summary(device, *strings));
  }
  return boards;
}

platform::UsbDeviceRecord find_board_by_serial(platform::UsbHost& host, std::string_view serial) {
  // Leading and trailing Unicode space is dropped before both the empty check and the comparison.
  const std::string_view wanted = base::trim_unicode_space(serial);
  if (wanted.empty()) {
    throw base::CoreError(base::ErrorKind::Config,
                          "a device serial number is required (run `list` to see connected devices)");
  }
  std::optional<platform::UsbDeviceRecord> found;
  for (auto& device : enumerate_devices(host)) {
    // Boards without a serial can never be chosen, even when `wanted` is non-empty.
    if (!match_board(host, device) || !device.serial) continue;
    // ASCII case only: "ab12" matches a board reporting "AB12".
    if (!base::iequals_ascii(*device.serial, wanted)) continue;
    // The scan goes on past the first match so that a second board with the same serial is refused
    // rather than one being picked by order.
    if (found) throw base::CoreError(base::ErrorKind::Usb, fmt::format("more than one ZUB device reports serial {}", wanted));
    found = std::move(device);
  }
  if (!found) throw base::CoreError(base::ErrorKind::NotFound, fmt::format("no ZUB device with serial {}", wanted));
  return std::move(*found);
}

Board open_board(platform::UsbHost& host, const platform::UsbDeviceRecord& device, Clock& clock) {
  // The bcdDevice comes from the enumeration record, so the check below needs no request to the
  // board.
  DeviceSummary summary = summarize_device(host, device);
  if (!is_supported_bcd(summary.bcd_device)) {
    throw base::CoreError(base::ErrorKind::Unsupported,
                    fmt::format("device {} reports bcdDevice 0x{:04X}; only 0x17xx hardware is supported; "
                                "no device-specific requests were sent",
                                summary.serial, summary.bcd_device));
  }
  try {
    // The backend claims interface 0 as part of the open and closes the device again when
    // the claim fails.
    return Board(std::move(summary), host.open(device), clock);
  } catch (const platform::HostError& error) {
    throw map_host_error(error);
  }
}

BulkEndpoints open_endpoints(Board& board) {
  BulkEndpoints endpoints;
  try {
    endpoints.in = board.device().open_bulk(kBulkInEndpoint);
    endpoints.out = board.device().open_bulk(kBulkOutEndpoint);
  } catch (const platform::HostError& error) {
    // If OUT fails, IN is closed before the error is mapped and thrown; if IN failed, it is empty
    // anyway.
    endpoints.in.reset();
    throw map_host_error(error);
  }
  return endpoints;
}

BulkEndpoints open_stream_endpoints(Board& board) {
  BulkEndpoints endpoints = open_endpoints(board);
  // If clearing throws, `endpoints` is destroyed during unwinding, so both endpoints are closed
  // again.
  clear_endpoint_halt(board, kBulkInEndpoint);
  return endpoints;
}

void clear_endpoint_halt(Board& board, uint8_t endpoint) {
  const platform::TransferResult result = board.device().clear_halt(endpoint);
  // The error is described with the endpoint in two hex digits, e.g. "clear halt 0x81".
  if (!result.ok()) throw map_transfer_error(*result.error, fmt::format("clear halt 0x{:02X}", endpoint));
}

nlohmann::json device_summary_json(const DeviceSummary& summary) {
  // Built as an explicit array so an empty chain is written as [] rather than null; {1, 4} becomes
  // [1,4].
  nlohmann::json ports = nlohmann::json::array();
  for (uint8_t port : summary.port_chain) ports.push_back(port);
  // "supported" is derived from bcd_device here rather than stored; nlohmann's default object
  // orders keys alphabetically.
  return nlohmann::json{
      {"serial", summary.serial},
      {"vid", hex16(summary.vid)},
      {"pid", hex16(summary.pid)},
      {"manufacturer", summary.manufacturer},
      {"product", summary.product},
      {"bus_id", summary.bus_id},
      {"address", summary.address},
      {"port_chain", std::move(ports)},
      {"speed", summary.speed},
      {"bcd_device", hex16(summary.bcd_device)},
      {"supported", is_supported_bcd(summary.bcd_device)},
  };
}

}  // namespace zub::core
