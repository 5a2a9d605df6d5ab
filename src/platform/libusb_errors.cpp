// libusb status codes, transfer statuses and speeds in host-layer terms.
#include "platform/libusb_errors.hpp"

#include <libusb.h>

#include <cerrno>
#include <string>

namespace zub::platform {

LibusbStatus classify_libusb_error(int code) {
  using K = HostErrorKind;
  using F = TransferFailure;
  switch (code) {
    case LIBUSB_ERROR_IO: return {K::Other, F::Fault, EIO, "LIBUSB_ERROR_IO"};
    case LIBUSB_ERROR_INVALID_PARAM: return {K::Other, F::InvalidArgument, EINVAL, "LIBUSB_ERROR_INVALID_PARAM"};
    case LIBUSB_ERROR_ACCESS: return {K::PermissionDenied, F::Other, EACCES, "LIBUSB_ERROR_ACCESS"};
    case LIBUSB_ERROR_NO_DEVICE: return {K::Disconnected, F::Disconnected, ENODEV, "LIBUSB_ERROR_NO_DEVICE"};
    case LIBUSB_ERROR_NOT_FOUND: return {K::NotFound, F::Other, ENOENT, "LIBUSB_ERROR_NOT_FOUND"};
    case LIBUSB_ERROR_BUSY: return {K::Busy, F::Other, EBUSY, "LIBUSB_ERROR_BUSY"};
    case LIBUSB_ERROR_TIMEOUT: return {K::Other, F::Cancelled, ETIMEDOUT, "LIBUSB_ERROR_TIMEOUT"};
    case LIBUSB_ERROR_OVERFLOW: return {K::Other, F::Other, EOVERFLOW, "LIBUSB_ERROR_OVERFLOW"};
    case LIBUSB_ERROR_PIPE: return {K::Other, F::Stall, EPIPE, "LIBUSB_ERROR_PIPE"};
    case LIBUSB_ERROR_INTERRUPTED: return {K::Other, F::Other, EINTR, "LIBUSB_ERROR_INTERRUPTED"};
    case LIBUSB_ERROR_NO_MEM: return {K::Other, F::Other, ENOMEM, "LIBUSB_ERROR_NO_MEM"};
    case LIBUSB_ERROR_NOT_SUPPORTED: return {K::Other, F::Other, EOPNOTSUPP, "LIBUSB_ERROR_NOT_SUPPORTED"};
    default: return {K::Other, F::Other, 0, "LIBUSB_ERROR_OTHER"};
  }
}

TransferError transfer_error_from_libusb(int code) {
  const LibusbStatus status = classify_libusb_error(code);
  return TransferError{status.failure,
                       status.failure == TransferFailure::Other ? static_cast<uint32_t>(status.os_code) : 0};
}

TransferError transfer_error_from_status(int transfer_status) {
  switch (transfer_status) {
    case LIBUSB_TRANSFER_CANCELLED: return TransferError{TransferFailure::Cancelled, 0};
    case LIBUSB_TRANSFER_ERROR: return transfer_error_from_libusb(LIBUSB_ERROR_IO);
    case LIBUSB_TRANSFER_TIMED_OUT: return transfer_error_from_libusb(LIBUSB_ERROR_TIMEOUT);
    case LIBUSB_TRANSFER_STALL: return transfer_error_from_libusb(LIBUSB_ERROR_PIPE);
    case LIBUSB_TRANSFER_NO_DEVICE: return transfer_error_from_libusb(LIBUSB_ERROR_NO_DEVICE);
    case LIBUSB_TRANSFER_OVERFLOW: return transfer_error_from_libusb(LIBUSB_ERROR_OVERFLOW);
    default: return transfer_error_from_libusb(LIBUSB_ERROR_OTHER);
  }
}

HostError host_error_from_libusb(int code, std::string_view what) {
  const LibusbStatus status = classify_libusb_error(code);
  std::optional<int32_t> os_code;
  if (status.os_code != 0) os_code = status.os_code;
  return HostError(status.host_kind, std::string(what), os_code);
}

UsbSpeed speed_from_libusb(int speed) {
  switch (speed) {
    case LIBUSB_SPEED_LOW: return UsbSpeed::Low;
    case LIBUSB_SPEED_FULL: return UsbSpeed::Full;
    case LIBUSB_SPEED_HIGH: return UsbSpeed::High;
    case LIBUSB_SPEED_SUPER: return UsbSpeed::Super;
    case LIBUSB_SPEED_SUPER_PLUS: return UsbSpeed::SuperPlus;
    default: return UsbSpeed::Unknown;
  }
}

}  // namespace zub::platform
