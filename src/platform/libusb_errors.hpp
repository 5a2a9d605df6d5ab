// The one translation of libusb status codes into host-layer kinds, and of libusb speeds.
// Takes plain integers so that nothing outside this folder needs <libusb.h>.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/usb_host.hpp"

namespace zub::platform {

// What one libusb error code (LIBUSB_ERROR_*, negative) means for each kind of caller.
struct LibusbStatus {
  HostErrorKind host_kind;  // for device operations
  TransferFailure failure;  // for transfers
  int32_t os_code;          // the matching errno value, 0 when there is none
  std::string_view name;    // "LIBUSB_ERROR_PIPE"
};

LibusbStatus classify_libusb_error(int code);

// A transfer's failure from a libusb error code, or from a completed transfer's status
// (LIBUSB_TRANSFER_*); both go through classify_libusb_error. A timed-out transfer reports
// Cancelled, as the host layer promises.
TransferError transfer_error_from_libusb(int code);
TransferError transfer_error_from_status(int transfer_status);

// HostError for a failed device operation: `what` names it, the errno value follows as the code.
HostError host_error_from_libusb(int code, std::string_view what);

// LIBUSB_SPEED_* to the host layer's speed.
UsbSpeed speed_from_libusb(int speed);

}  // namespace zub::platform
