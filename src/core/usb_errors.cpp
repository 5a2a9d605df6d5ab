// Mapping of host-layer transfer and device failures to CoreError.
#include "core/usb_errors.hpp"

#include <fmt/format.h>

namespace zub::core {

CoreError map_transfer_error(const platform::TransferError& error, std::string_view context) {
  using platform::TransferFailure;
  switch (error.failure) {
    case TransferFailure::Cancelled:
      return CoreError(ErrorKind::Timeout, fmt::format("{}: transfer timed out", context));
    case TransferFailure::Stall:
      return CoreError(ErrorKind::Protocol, fmt::format("{}: endpoint stalled", context));
    case TransferFailure::Disconnected:
      return CoreError(ErrorKind::Usb, "device disconnected");
    case TransferFailure::Fault:
      return CoreError(ErrorKind::Usb, fmt::format("{}: hardware fault", context));
    case TransferFailure::InvalidArgument:
      return CoreError(ErrorKind::Usb, fmt::format("{}: invalid argument", context));
    case TransferFailure::Other:
      break;
  }
  return CoreError(ErrorKind::Usb, fmt::format("{}: os error {}", context, error.os_code));
}

CoreError map_host_error(const platform::HostError& error) {
  using platform::HostErrorKind;
  switch (error.kind()) {
    case HostErrorKind::Disconnected:
      return CoreError(ErrorKind::Usb, "device disconnected");
    case HostErrorKind::Busy:
      return CoreError(ErrorKind::Busy, fmt::format("device is in use: {}", error.description()));
    case HostErrorKind::PermissionDenied:
      return CoreError(ErrorKind::Usb,
                       fmt::format("permission denied: {} (on Linux install the udev rule; on Windows bind WinUSB)",
                                   error.description()));
    case HostErrorKind::NotFound:
      return CoreError(ErrorKind::NotFound, fmt::format("device not found: {}", error.description()));
    case HostErrorKind::Other:
      break;
  }
  return CoreError(ErrorKind::Usb, error.description());
}

}  // namespace zub::core
