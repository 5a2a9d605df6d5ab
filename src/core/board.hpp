// An opened capture board and its bulk endpoints, with the board's USB constants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

inline constexpr uint16_t kBoardVid = 0x16C0;
inline constexpr uint16_t kBoardPid = 0x05DC;
// Fixed by the board's firmware; compared byte for byte.
inline constexpr std::string_view kBoardManufacturer = "ZUB";
inline constexpr std::string_view kBoardProduct = "Zubra";
// Supported hardware: bcdDevice 0x1700..0x17FF.
inline constexpr uint8_t kSupportedBcdHigh = 0x17;
inline constexpr uint8_t kBoardInterface = 0;
inline constexpr uint8_t kBulkInEndpoint = 0x81;   // record and probe stream
inline constexpr uint8_t kBulkOutEndpoint = 0x01;  // image downloads

inline bool is_supported_bcd(uint16_t bcd_device) { return (bcd_device >> 8) == kSupportedBcdHigh; }

// One enumerated board, as the status and the device list show it.
struct DeviceSummary {
  std::string serial;  // empty when the device has none
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string manufacturer;
  std::string product;
  std::string bus_id;
  uint8_t address = 0;
  std::vector<uint8_t> port_chain;
  std::string speed;  // "low", "full", "high", "super", "super_plus" or "unknown"
  uint16_t bcd_device = 0;

  bool operator==(const DeviceSummary&) const = default;
};

// An opened board with interface 0 claimed. One owner; letting go releases the interface
// (once its endpoints are gone too) and closes the device. The clock times every retry
// pause and wait made on the board.
class Board {
 public:
  Board(DeviceSummary summary, std::unique_ptr<platform::UsbDevice> device, Clock& clock = system_clock())
      : summary_(std::move(summary)), device_(std::move(device)), clock_(&clock) {}

  const DeviceSummary& summary() const { return summary_; }
  platform::UsbDevice& device() { return *device_; }
  // The handle reported the board gone: only opening the board afresh reaches it again.
  bool disconnected() const { return device_->disconnected(); }
  Clock& clock() { return *clock_; }

 private:
  DeviceSummary summary_;
  std::unique_ptr<platform::UsbDevice> device_;
  Clock* clock_;
};

// The opened bulk endpoints of a Board. Closing them (letting go) cancels what is pending;
// they may be handed to another thread and outlive the Board.
struct BulkEndpoints {
  std::unique_ptr<platform::BulkQueue> in;   // 0x81
  std::unique_ptr<platform::BulkQueue> out;  // 0x01
};

}  // namespace zub::core
