// The libusb backend's pure parts: status codes, transfer statuses and speeds.
// libusb's codes are written as numbers here: they are part of its stable ABI, and nothing
// outside src/platform includes <libusb.h>.
#include "platform/libusb_errors.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zub::platform {
namespace {

// Each row ties one libusb status code to the name, host error kind, transfer failure and errno
// that classify_libusb_error returns, so one table checks all four mappings at once. -99 and -42
// both come back as LIBUSB_ERROR_OTHER with errno 0, so a code outside the known list lands in the
// same catch-all as the named "other" code.
TEST(LibusbErrors, EveryCodeHasOneMeaning) {
  struct Case {
    int code;
    const char* name;
    HostErrorKind host_kind;
    TransferFailure failure;
    // Signed, so that it compares directly with LibusbStatus::os_code; it is cast to uint32_t only
    // for the TransferError check below.
    int32_t os_code;
  };
  const Case cases[] = {
      {-1, "LIBUSB_ERROR_IO", HostErrorKind::Other, TransferFailure::Fault, EIO},
      {-2, "LIBUSB_ERROR_INVALID_PARAM", HostErrorKind::Other, TransferFailure::InvalidArgument, EINVAL},
      {-3, "LIBUSB_ERROR_ACCESS", HostErrorKind::PermissionDenied, TransferFailure::Other, EACCES},
      {-4, "LIBUSB_ERROR_NO_DEVICE", HostErrorKind::Disconnected, TransferFailure::Disconnected, ENODEV},
      {-5, "LIBUSB_ERROR_NOT_FOUND", HostErrorKind::NotFound, TransferFailure::Other, ENOENT},
      {-6, "LIBUSB_ERROR_BUSY", HostErrorKind::Busy, TransferFailure::Other, EBUSY},
      {-7, "LIBUSB_ERROR_TIMEOUT", HostErrorKind::Other, TransferFailure::Cancelled, ETIMEDOUT},
      {-8, "LIBUSB_ERROR_OVERFLOW", HostErrorKind::Other, TransferFailure::Other, EOVERFLOW},
      {-9, "LIBUSB_ERROR_PIPE", HostErrorKind::Other, TransferFailure::Stall, EPIPE},
      {-10, "LIBUSB_ERROR_INTERRUPTED", HostErrorKind::Other, TransferFailure::Other, EINTR},
      {-11, "LIBUSB_ERROR_NO_MEM", HostErrorKind::Other, TransferFailure::Other, ENOMEM},
      {-12, "LIBUSB_ERROR_NOT_SUPPORTED", HostErrorKind::Other, TransferFailure::Other, EOPNOTSUPP},
      {-99, "LIBUSB_ERROR_OTHER", HostErrorKind::Other, TransferFailure::Other, 0},
      {-42, "LIBUSB_ERROR_OTHER", HostErrorKind::Other, TransferFailure::Other, 0},
  };
  // Both classify_libusb_error and transfer_error_from_libusb are checked against the same row, so
  // the two must agree on the failure class for every code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LibusbStatus status = classify_libusb_error(c.code);
    EXPECT_EQ(status.name, c.name);
    EXPECT_EQ(status.host_kind, c.host_kind);
    EXPECT_EQ(status.failure, c.failure);
    EXPECT_EQ(status.os_code, c.os_code);
    // The transfer error keeps the errno only for the Other class. For -8 (OVERFLOW) it carries
    // EOVERFLOW. For -9 (PIPE) the failure is Stall and os_code is 0, though the status reports
    // EPIPE.
    const TransferError error = transfer_error_from_libusb(c.code);
    EXPECT_EQ(error.failure, c.failure);
    // Only the Other class carries a code.
    EXPECT_EQ(error.os_code, c.failure == TransferFailure::Other ? static_cast<uint32_t>(c.os_code) : 0u);
  }
}

// Transfer statuses are positive completion values, numbered apart from the negative status codes.
// In this table only OVERFLOW (6) keeps an errno, as the one row in the Other class. TIMED_OUT and
// CANCELLED both map to Cancelled.
TEST(LibusbErrors, TransferStatuses) {
  struct Case {
    int status;
    const char* name;
    TransferFailure failure;
    uint32_t os_code;
  };
  const Case cases[] = {
      {1, "ERROR", TransferFailure::Fault, 0},
      {2, "TIMED_OUT", TransferFailure::Cancelled, 0},
      {3, "CANCELLED", TransferFailure::Cancelled, 0},
      {4, "STALL", TransferFailure::Stall, 0},
      {5, "NO_DEVICE", TransferFailure::Disconnected, 0},
      {6, "OVERFLOW", TransferFailure::Other, EOVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferError error = transfer_error_from_status(c.status);
    EXPECT_EQ(error.failure, c.failure);
    EXPECT_EQ(error.os_code, c.os_code);
  }
}

// The description gets the code's errno appended as "(error N)": -3 is PermissionDenied with
// EACCES, printed as 13. For -99 the errno is 0 and no suffix is added, so the message stays as
// given.
TEST(LibusbErrors, HostErrorsCarryTheErrnoValue) {
  const HostError denied = host_error_from_libusb(-3, "cannot open the device 1-2/9");
  EXPECT_EQ(denied.kind(), HostErrorKind::PermissionDenied);
  EXPECT_EQ(denied.description(), "cannot open the device 1-2/9 (error 13)");
  const HostError other = host_error_from_libusb(-99, "cannot claim interface 0");
  EXPECT_EQ(other.kind(), HostErrorKind::Other);
  EXPECT_EQ(other.description(), "cannot claim interface 0");
}

// Values 1 to 5 map to Low through SuperPlus. 0 and a value past the known ones, here 6, give
// Unknown rather than an error.
TEST(LibusbErrors, Speeds) {
  EXPECT_EQ(speed_from_libusb(0), UsbSpeed::Unknown);
  EXPECT_EQ(speed_from_libusb(1), UsbSpeed::Low);
  EXPECT_EQ(speed_from_libusb(2), UsbSpeed::Full);
  EXPECT_EQ(speed_from_libusb(3), UsbSpeed::High);
  EXPECT_EQ(speed_from_libusb(4), UsbSpeed::Super);
  EXPECT_EQ(speed_from_libusb(5), UsbSpeed::SuperPlus);
  EXPECT_EQ(speed_from_libusb(6), UsbSpeed::Unknown);
}

}  // namespace
}  // namespace zub::platform
