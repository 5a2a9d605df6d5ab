// Finding capture boards among the USB devices, choosing one by serial, opening it and its
// bulk endpoints, and describing a board as a DeviceSummary and as JSON. Every call
// enumerates afresh and keeps no state; all run on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/board.hpp"
#include "core/clock.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

struct BoardStrings {
  std::string manufacturer;
  std::string product;
};

// "low", "full", "high", "super", "super_plus" or "unknown".
std::string_view speed_name(platform::UsbSpeed speed);

// Both strings of the device, or nothing when either cannot be obtained.
std::optional<BoardStrings> read_board_strings(platform::UsbHost& host, const platform::UsbDeviceRecord& device);

// The strings when the device is a capture board (VID/PID first: other devices are never
// asked for strings), otherwise nothing.
std::optional<BoardStrings> match_board(platform::UsbHost& host, const platform::UsbDeviceRecord& device);

DeviceSummary make_device_summary(const platform::UsbDeviceRecord& device, const BoardStrings& strings);

// Never fails: strings that cannot be read fall back to the record's own, or empty.
DeviceSummary summarize_device(platform::UsbHost& host, const platform::UsbDeviceRecord& device);

// Every connected capture board in enumeration order. Throws CoreError.
std::vector<DeviceSummary> list_boards(platform::UsbHost& host);

// The one capture board whose serial equals `serial` (trimmed, ASCII case ignored); not
// opened. Throws CoreError: Config for an empty serial (nothing enumerated), NotFound, Usb
// for two boards with that serial.
platform::UsbDeviceRecord find_board_by_serial(platform::UsbHost& host, std::string_view serial);

// Opens the board and claims interface 0. A bcdDevice outside 0x17xx is refused before
// anything is opened. Throws CoreError.
Board open_board(platform::UsbHost& host, const platform::UsbDeviceRecord& device, Clock& clock = system_clock());

// Opens bulk IN 0x81 and bulk OUT 0x01; on failure nothing stays open. Throws CoreError.
BulkEndpoints open_endpoints(Board& board);

// The same for reading the board's stream (a capture, the throughput probe): a stall that
// ended an earlier stream left bulk IN halted, and reads fail until the halt is cleared, so
// it is cleared here. Throws CoreError, as both steps do.
BulkEndpoints open_stream_endpoints(Board& board);

// Clears the halt a stall left on one of the board's endpoints, so that transfers on it can
// succeed again. Throws CoreError ("clear halt 0x81: endpoint stalled", "device
// disconnected", ...).
void clear_endpoint_halt(Board& board, uint8_t endpoint);

nlohmann::json device_summary_json(const DeviceSummary& summary);

}  // namespace zub::core
