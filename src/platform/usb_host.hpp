// The only way to reach USB: enumeration, open/claim, vendor control transfers and queued
// bulk transfers. Backends: LibusbHost (real boards) and sim::SimHost (the simulated board).
//
// Failures come in two shapes. Device operations (enumerate, open, claim, open an endpoint,
// submit) throw HostError; board access maps it with core::map_host_error at the call.
// Transfers never throw: they return a TransferResult whose error core maps with
// core::map_transfer_error(error, context).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zub::platform {

enum class UsbSpeed { Low, Full, High, Super, SuperPlus, Unknown };

// One enumerated device: a plain value, copied freely. Strings the backend could not get
// without opening the device are empty optionals (see UsbHost::read_strings).
struct UsbDeviceRecord {
  uint16_t vid = 0;
  uint16_t pid = 0;
  uint16_t bcd_device = 0;
  std::optional<std::string> serial;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::string bus_id;
  uint8_t address = 0;
  std::vector<uint8_t> port_chain;  // hub ports from the root hub to the device
  UsbSpeed speed = UsbSpeed::Unknown;
  // Backend-private key that open() uses to find the same device again.
  std::string handle_key;
};

// How a transfer failed. A transfer whose timeout ran out reports Cancelled.
enum class TransferFailure { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Other };

struct TransferError {
  TransferFailure failure = TransferFailure::Other;
  uint32_t os_code = 0;  // only for Other
};

// Outcome of one transfer: the bytes moved (also on some failures: a cancelled bulk IN can
// carry data), or the failure.
struct TransferResult {
  size_t length = 0;
  std::optional<TransferError> error;
  bool ok() const { return !error.has_value(); }
};

enum class HostErrorKind { Disconnected, Busy, PermissionDenied, NotFound, Other };

// A failed device operation (enumerate, open, claim, open endpoint, submit).
class HostError : public std::runtime_error {
 public:
  HostError(HostErrorKind kind, std::string message, std::optional<int32_t> os_code = std::nullopt);

  HostErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  std::optional<int32_t> os_code() const noexcept { return os_code_; }
  // The message, followed by " (error N)" when a nonzero code is present.
  std::string description() const;

 private:
  HostErrorKind kind_;
  std::string message_;
  std::optional<int32_t> os_code_;
};

// One completed bulk transfer of a BulkQueue.
struct BulkCompletion {
  size_t slot = 0;  // the slot given to submit
  TransferResult result;
  // IN: the result.length bytes that arrived, a view of the queue's own buffer of the slot;
  // valid until the slot is submitted again or the queue is released. Empty for OUT.
  std::span<const uint8_t> data;
};

// Queued asynchronous transfers on one bulk endpoint (0x81 IN or 0x01 OUT).
// Thread: one thread at a time works a queue (it may be handed to another thread); cancel_all
// may also come from another thread while the owner waits in next_completion. Control
// transfers of the same device may run meanwhile on another thread.
// Buffers: an IN queue owns its buffers, one per slot, and they circulate: resubmitting a slot
// reuses its buffer, and the caller reads a completion's bytes through its `data` view. An
// OUT write sends straight from the caller's buffer. The queue keeps its buffers and the
// device open until every transfer's callback has run, also past release and destruction.
class BulkQueue {
 public:
  // Releases (see release) with the backend's own limit: 10 s for libusb, none for the
  // simulator. A transfer still in flight then stays with the backend. Never throws.
  virtual ~BulkQueue() = default;

  virtual uint8_t endpoint() const = 0;
  // Queues a read of up to `length` bytes on an IN endpoint into the queue's buffer of `slot`
  // (made at the slot's first submit, kept while the length stays the same). Does not block.
  // Throws HostError: Disconnected when the device is gone; Other for an OUT endpoint, a slot
  // in use or a released queue.
  virtual void submit(size_t slot, size_t length) = 0;
  // Queues a write of `data` on an OUT endpoint. Does not block. Throws HostError as submit.
  // The caller keeps `data` alive and untouched until the slot's completion has been taken
  // (image downloads wait for each chunk); once released, the queue never reads it again.
  virtual void submit_out(size_t slot, std::span<const uint8_t> data) = 0;
  // Blocks up to `timeout` for the next completion; nullopt when none arrived in time (at
  // once when nothing is pending or the queue is released). Never throws.
  virtual std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) = 0;
  // Asks every pending transfer to end; does not block. Their completions still arrive
  // (as Cancelled, possibly with bytes) through next_completion. A second call is harmless.
  virtual void cancel_all() = 0;
  // Cancels what is pending and blocks up to `timeout` for the transfers to end; completions
  // not yet taken are dropped, and every buffer whose transfer has ended is freed. Returns how
  // many transfers were still in flight then: they stay with the backend, which frees each
  // with its buffer once its callback has run (libusb runs it during its next event handling:
  // another queue's wait or any control transfer). Afterwards the queue holds nothing,
  // submits throw and a second release returns 0 at once. Owner's thread. Never throws.
  virtual size_t release(std::chrono::milliseconds timeout) = 0;
  // Transfers submitted whose completion has not been taken yet.
  virtual size_t pending() const = 0;
};

// An opened device with interface 0 claimed. Destroying it releases the interface and closes
// the device once the bulk queues opened from it are gone too and their transfers have ended.
// Thread: control transfers may run on one thread while another thread works a BulkQueue of
// the same device; one control transfer at a time per device.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Vendor request, device recipient (bmRequestType 0xC0); `data` receives the reply and
  // result.length says how much arrived. Blocks up to `timeout`. Never throws.
  virtual TransferResult control_in(uint8_t request, uint16_t value, uint16_t index, std::span<uint8_t> data,
                                    std::chrono::milliseconds timeout) = 0;
  // Vendor request, device recipient (bmRequestType 0x40). Blocks up to `timeout`. Never throws.
  virtual TransferResult control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                                     std::chrono::milliseconds timeout) = 0;
  // Opens a bulk endpoint of the claimed interface; bit 7 of `endpoint` gives the direction.
  // Throws HostError: NotFound "specified endpoint does not exist on this interface", Other
  // "incorrect endpoint type". The queue may outlive this object.
  virtual std::unique_ptr<BulkQueue> open_bulk(uint8_t endpoint) = 0;
  // Clears the halt of an endpoint of the claimed interface. A stalled endpoint stays halted,
  // failing every transfer with Stall, until the host clears it; clearing one that is not
  // halted is harmless. Blocks briefly. Never throws.
  virtual TransferResult clear_halt(uint8_t endpoint) = 0;
  // True once an operation on this device or on a queue opened from it reported the device
  // gone (Disconnected): the handle is dead for good, and only opening the device afresh
  // reaches the board again. Any thread.
  virtual bool disconnected() const = 0;
};

// Thread: any thread; calls are serialised inside the backend.
class UsbHost {
 public:
  virtual ~UsbHost() = default;
  // Every USB device now attached, in the backend's order. Blocks briefly. Throws HostError,
  // also when USB cannot be reached at all on this machine.
  virtual std::vector<UsbDeviceRecord> enumerate() = 0;
  // Manufacturer and product strings of an enumerated device (which need not be opened);
  // nullopt when either cannot be read. Never throws.
  virtual std::optional<std::pair<std::string, std::string>> read_strings(const UsbDeviceRecord& device) = 0;
  // Opens the device and claims interface 0. Throws HostError (Disconnected when the device
  // is no longer attached, PermissionDenied, Busy when another program holds it).
  virtual std::unique_ptr<UsbDevice> open(const UsbDeviceRecord& device) = 0;
};

}  // namespace zub::platform
