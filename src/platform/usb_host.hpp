// The only way to reach USB: enumeration, open/claim, vendor control transfers and queued
// bulk transfers. Backends: LibusbHost (real boards) and sim::SimHost (the simulated board).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zub::platform {

enum class UsbSpeed { Low, Full, High, Super, SuperPlus, Unknown };

// One enumerated device. Strings may not be read yet (see UsbHost::read_strings).
struct UsbDeviceRecord {
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t bcd_device = 0;
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::string bus_id;
  uint8_t address = 0;
  std::vector<uint8_t> port_chain;
  UsbSpeed speed = UsbSpeed::Unknown;
  // Backend-private key that open() uses to find the device again.
  std::string handle_key;
};

// How a transfer failed. A transfer whose timeout ran out reports Cancelled.
enum class TransferFailure { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Other };

struct TransferError {
  TransferFailure failure = TransferFailure::Other;
  uint32_t os_code = 0;  // only for Other
};

// Outcome of one transfer: the bytes moved, or the failure.
struct TransferResult {
  size_t length = 0;
  std::optional<TransferError> error;
  bool ok() const { return !error.has_value(); }
};

enum class HostErrorKind { Disconnected, Busy, PermissionDenied, NotFound, Other };

// A failed device operation (enumerate, open, claim, open endpoint). Thrown by the host
// layer and mapped to a CoreError by board access at the call (core::map_host_error).
class HostError : public std::runtime_error {
 public:
  HostError(HostErrorKind kind, std::string message, std::optional<int32_t> os_code = std::nullopt);

  HostErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::optional<int32_t> os_code() const noexcept { return os_code_; }
  // The message, followed by " (error N)" when a code is present.
  std::string description() const;

 private:
  HostErrorKind kind_;
  std::string message_;
  std::optional<int32_t> os_code_;
};

// One completed bulk transfer of a BulkQueue.
struct BulkCompletion {
  size_t slot = 0;  // index given to submit()
  TransferResult result;
};

// Queued asynchronous transfers on one bulk endpoint. Owned by one thread at a time.
class BulkQueue {
 public:
  virtual ~BulkQueue() = default;
  // Queues a transfer into (IN) or from (OUT) `buffer`, which the caller keeps alive and
  // untouched until the slot's completion is taken. Does not block. Throws HostError.
  virtual void submit(size_t slot, std::span<uint8_t> buffer) = 0;
  // Blocks up to `timeout` for the next completion; nullopt when none arrived in time.
  virtual std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) = 0;
  // Asks every pending transfer to end; does not block. Their completions still arrive
  // (as Cancelled, possibly with bytes) through next_completion. A second call is harmless.
  virtual void cancel_all() = 0;
  // Transfers submitted whose completion has not been taken yet.
  virtual size_t pending() const = 0;
};

// An opened device with interface 0 claimed. Control transfers may run on one thread
// while another thread works a BulkQueue of the same device.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Vendor request, device recipient (bmRequestType 0xC0). Blocks up to `timeout`.
  virtual TransferResult control_in(uint8_t request, uint16_t value, uint16_t index,
                                    std::span<uint8_t> data, std::chrono::milliseconds timeout) = 0;
  // Vendor request, device recipient (bmRequestType 0x40). Blocks up to `timeout`.
  virtual TransferResult control_out(uint8_t request, uint16_t value, uint16_t index,
                                     std::span<const uint8_t> data, std::chrono::milliseconds timeout) = 0;
  // Opens a bulk endpoint (0x81 IN, 0x01 OUT) of the claimed interface. Throws HostError.
  // The queue may outlive this object: it keeps the interface claimed until it is gone.
  virtual std::unique_ptr<BulkQueue> open_bulk(uint8_t endpoint) = 0;
};

class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // Every USB device now attached. Blocks briefly. Throws HostError.
  virtual std::vector<UsbDeviceRecord> enumerate() = 0;
  // Reads manufacturer and product strings of a device not opened yet; nullopt when either
  // cannot be read.
  virtual std::optional<std::pair<std::string, std::string>> read_strings(const UsbDeviceRecord& device) = 0;
  // Opens the device and claims interface 0. Throws HostError.
  virtual std::unique_ptr<UsbDevice> open(const UsbDeviceRecord& device) = 0;
};

}  // namespace zub::platform
