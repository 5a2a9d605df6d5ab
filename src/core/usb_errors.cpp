// Mapping of host-layer transfer and device failures to CoreError.
#include "core/usb_errors.hpp"

#include <fmt/format.h>

namespace zub::core {

// Each failure kind picks an ErrorKind and a message that starts with `context`. Disconnected
// alone drops the context. A Cancelled transfer is reported under the Timeout kind.
base::CoreError map_transfer_error(const platform::TransferError& error, std::string_view context) {
  using platform::TransferFailure;
  switch (error.failure) {
    case TransferFailure::Cancelled:
      return base::CoreError(base::ErrorKind::Timeout, fmt::format("{}: transfer timed out", context));
    case TransferFailure::Stall:
      return base::CoreError(base::ErrorKind::Protocol, fmt::format("{}: endpoint stalled", context));
    case TransferFailure::Disconnected:
      return base::CoreError(base::ErrorKind::Usb, "device disconnected");
    case TransferFailure::Fault:
      return base::CoreError(base::ErrorKind::Usb, fmt::format("{}: hardware fault", context));
    case TransferFailure::InvalidArgument:
      return base::CoreError(base::ErrorKind::Usb, fmt::format("{}: invalid argument", context));
    case TransferFailure::Other:
      break;
  }
  // Other, and any value outside the listed enumerators, end here and keep the operating system's
  // code: context "vendor request 0x7C" with os_code 5 gives "vendor request 0x7C: os error 5".
  return base::CoreError(base::ErrorKind::Usb, fmt::format("{}: os error {}", context, error.os_code));
}

// Host errors carry no operation context. Busy, PermissionDenied and NotFound put the host's
// description in the message, and Disconnected uses the same fixed text as map_transfer_error.
base::CoreError map_host_error(const platform::HostError& error) {
  using platform::HostErrorKind;
  switch (error.kind()) {
    case HostErrorKind::Disconnected:
      return base::CoreError(base::ErrorKind::Usb, "device disconnected");
    case HostErrorKind::Busy:
      return base::CoreError(base::ErrorKind::Busy, fmt::format("device is in use: {}", error.description()));
    case HostErrorKind::PermissionDenied:
      return base::CoreError(base::ErrorKind::Usb,
                       fmt::format("permission denied: {} (on Linux install the udev rule; on Windows bind WinUSB)",
                                   error.description()));
    case HostErrorKind::NotFound:
      return base::CoreError(base::ErrorKind::NotFound, fmt::format("device not found: {}", error.description()));
    case HostErrorKind::Other:
      break;
  }
  return base::CoreError(base::ErrorKind::Usb, error.description());
}

}  // namespace zub::core
