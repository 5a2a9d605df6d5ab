// Display texts, mapping tables and disconnect detection of CoreError.
#include <gtest/gtest.h>

#include "base/core_error.hpp"
#include "core/usb_errors.hpp"

namespace zub::core {
namespace {

using platform::HostError;
using platform::HostErrorKind;
using platform::TransferError;
using platform::TransferFailure;

TEST(CoreErrorTest, DisplayTextIsPrefixAndMessage) {
  struct Row {
    ErrorKind kind;
    const char* display;
  };
  const Row rows[] = {
      {ErrorKind::NotFound, "not found: m"},     {ErrorKind::Usb, "usb error: m"},
      {ErrorKind::Timeout, "timeout: m"},        {ErrorKind::Protocol, "protocol error: m"},
      {ErrorKind::Version, "version error: m"},  {ErrorKind::Asset, "asset error: m"},
      {ErrorKind::Config, "config error: m"},    {ErrorKind::Busy, "busy: m"},
      {ErrorKind::Unsupported, "unsupported: m"},
  };
  for (const Row& row : rows) {
    CoreError error(row.kind, "m");
    EXPECT_STREQ(error.what(), row.display);
    EXPECT_EQ(core_error_text(error), row.display);
    EXPECT_EQ(error.message(), "m");
  }
  EXPECT_EQ(core_error_text(CoreError(ErrorKind::Config, "empty image")), "config error: empty image");
  const CoreError io = CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), ErrorKind::Io);
  EXPECT_EQ(core_error_text(io), "io error: " + io.message());
}

TEST(CoreErrorTest, MapTransferError) {
  struct Row {
    TransferError error;
    ErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {{TransferFailure::Cancelled, 0}, ErrorKind::Timeout, "vendor request 0x75: transfer timed out"},
      {{TransferFailure::Stall, 0}, ErrorKind::Protocol, "vendor request 0x75: endpoint stalled"},
      {{TransferFailure::Disconnected, 0}, ErrorKind::Usb, "device disconnected"},
      {{TransferFailure::Fault, 0}, ErrorKind::Usb, "vendor request 0x75: hardware fault"},
      {{TransferFailure::InvalidArgument, 0}, ErrorKind::Usb, "vendor request 0x75: invalid argument"},
      {{TransferFailure::Other, 31}, ErrorKind::Usb, "vendor request 0x75: os error 31"},
  };
  for (const Row& row : rows) {
    const CoreError error = map_transfer_error(row.error, "vendor request 0x75");
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.message(), row.message);
  }
  EXPECT_EQ(map_transfer_error({TransferFailure::Other, 31}, "image bulk write").message(),
            "image bulk write: os error 31");
  EXPECT_FALSE(is_disconnect(map_transfer_error({TransferFailure::Cancelled, 0}, "x")));
  EXPECT_FALSE(is_disconnect(map_transfer_error({TransferFailure::Stall, 0}, "x")));
  EXPECT_TRUE(is_disconnect(map_transfer_error({TransferFailure::Disconnected, 0}, "x")));
}

TEST(CoreErrorTest, MapHostError) {
  struct Row {
    HostError error;
    const char* display;
  };
  const Row rows[] = {
      {HostError(HostErrorKind::Busy, "interface is already claimed", 170),
       "busy: device is in use: interface is already claimed (error 170)"},
      {HostError(HostErrorKind::Busy, "interface is already claimed"),
       "busy: device is in use: interface is already claimed"},
      {HostError(HostErrorKind::Disconnected, "gone", 19), "usb error: device disconnected"},
      {HostError(HostErrorKind::PermissionDenied, "failed to open device", 13),
       "usb error: permission denied: failed to open device (error 13) (on Linux install the udev rule; "
       "on Windows bind WinUSB)"},
      {HostError(HostErrorKind::NotFound, "no device"), "not found: device not found: no device"},
      {HostError(HostErrorKind::Other, "failed to open device", 5), "usb error: failed to open device (error 5)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(core_error_text(map_host_error(row.error)), row.display);
  }
}

TEST(CoreErrorTest, IsDisconnect) {
  struct Row {
    CoreError error;
    bool expected;
  };
  const Row rows[] = {
      {CoreError(ErrorKind::Usb, "Device Was Removed"), true},
      {CoreError(ErrorKind::Usb, "device disconnected"), true},
      {CoreError(ErrorKind::Usb, "LIBUSB: No Such Device"), true},
      {CoreError(ErrorKind::Usb, "pipe error"), true},
      {CoreError(ErrorKind::Usb, "transfer Cancelled"), true},
      {CoreError(ErrorKind::Usb, "hardware fault"), false},
      {CoreError(ErrorKind::Protocol, "device disconnected"), false},
      {CoreError(ErrorKind::Timeout, "vendor request 0x77: transfer timed out"), false},
      {CoreError::io(std::make_error_code(std::errc::connection_reset)), true},
      {CoreError::io(std::make_error_code(std::errc::connection_aborted)), true},
      {CoreError::io(std::make_error_code(std::errc::not_connected)), true},
      {CoreError::io(std::make_error_code(std::errc::broken_pipe)), true},
      {CoreError::io(std::make_error_code(std::errc::permission_denied)), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.display());
    EXPECT_EQ(is_disconnect(row.error), row.expected);
  }
}

}  // namespace
}  // namespace zub::core
