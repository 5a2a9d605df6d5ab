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

// Every kind in the table renders as its own prefix, a colon and a space, then the raw message,
// both through what() and through core_error_text. message() keeps the bare text without the
// prefix.
TEST(CoreErrorTest, DisplayTextIsPrefixAndMessage) {
  struct Row {
    base::ErrorKind kind;
    const char* display;
  };
  const Row rows[] = {
      {base::ErrorKind::NotFound, "not found: m"},     {base::ErrorKind::Usb, "usb error: m"},
      {base::ErrorKind::Timeout, "timeout: m"},        {base::ErrorKind::Protocol, "protocol error: m"},
      {base::ErrorKind::Version, "version error: m"},  {base::ErrorKind::Asset, "asset error: m"},
      {base::ErrorKind::Config, "config error: m"},    {base::ErrorKind::Busy, "busy: m"},
      {base::ErrorKind::Unsupported, "unsupported: m"},
  };
  for (const Row& row : rows) {
    base::CoreError error(row.kind, "m");
    EXPECT_STREQ(error.what(), row.display);
    EXPECT_EQ(core_error_text(error), row.display);
    EXPECT_EQ(error.message(), "m");
  }
  EXPECT_EQ(core_error_text(base::CoreError(base::ErrorKind::Config, "empty image")), "config error: empty image");
  // Io errors are built from a std::error_code rather than a text, so the expected display is
  // derived from message() instead of a fixed string. This keeps the check independent of the
  // platform's wording for the errno.
  const base::CoreError io = base::CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), base::ErrorKind::Io);
  EXPECT_EQ(core_error_text(io), "io error: " + io.message());
}

// The context text leads each message except for Disconnected, which drops it and says only
// "device disconnected". Cancelled maps to Timeout, Stall maps to Protocol, and every other
// failure maps to Usb. For Other the numeric code is appended, e.g. {Other, 31} with "image bulk
// write" gives "image bulk write: os error 31".
TEST(CoreErrorTest, MapTransferError) {
  struct Row {
    TransferError error;
    base::ErrorKind kind;
    const char* message;
  };
  const Row rows[] = {
      {{TransferFailure::Cancelled, 0}, base::ErrorKind::Timeout, "vendor request 0x75: transfer timed out"},
      {{TransferFailure::Stall, 0}, base::ErrorKind::Protocol, "vendor request 0x75: endpoint stalled"},
      {{TransferFailure::Disconnected, 0}, base::ErrorKind::Usb, "device disconnected"},
      {{TransferFailure::Fault, 0}, base::ErrorKind::Usb, "vendor request 0x75: hardware fault"},
      {{TransferFailure::InvalidArgument, 0}, base::ErrorKind::Usb, "vendor request 0x75: invalid argument"},
      {{TransferFailure::Other, 31}, base::ErrorKind::Usb, "vendor request 0x75: os error 31"},
  };
  for (const Row& row : rows) {
    const base::CoreError error = map_transfer_error(row.error, "vendor request 0x75");
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.message(), row.message);
  }
  EXPECT_EQ(map_transfer_error({TransferFailure::Other, 31}, "image bulk write").message(),
            "image bulk write: os error 31");
  // Cancelled becomes a Timeout-kind error, so it does not count as a disconnect here, even though
  // a Usb error whose text says "Cancelled" does count in IsDisconnect below.
  EXPECT_FALSE(is_disconnect(map_transfer_error({TransferFailure::Cancelled, 0}, "x")));
  EXPECT_FALSE(is_disconnect(map_transfer_error({TransferFailure::Stall, 0}, "x")));
  EXPECT_TRUE(is_disconnect(map_transfer_error({TransferFailure::Disconnected, 0}, "x")));
}

// Host errors keep their message behind a kind-specific lead-in, with " (error N)" added only when
// a code is present. Disconnected discards both message and code. PermissionDenied adds the Linux
// and Windows setup hint after the code.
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

// Usb-kind errors are judged by their text, and the rows mix letter case, so the match ignores
// case; the same text under Protocol is not a disconnect. Io errors are judged by their code:
// reset, aborted, not connected and broken pipe count, while permission denied does not.
TEST(CoreErrorTest, IsDisconnect) {
  struct Row {
    base::CoreError error;
    bool expected;
  };
  const Row rows[] = {
      {base::CoreError(base::ErrorKind::Usb, "Device Was Removed"), true},
      {base::CoreError(base::ErrorKind::Usb, "device disconnected"), true},
      {base::CoreError(base::ErrorKind::Usb, "LIBUSB: No Such Device"), true},
      {base::CoreError(base::ErrorKind::Usb, "pipe error"), true},
      {base::CoreError(base::ErrorKind::Usb, "transfer Cancelled"), true},
      {base::CoreError(base::ErrorKind::Usb, "hardware fault"), false},
      {base::CoreError(base::ErrorKind::Protocol, "device disconnected"), false},
      {base::CoreError(base::ErrorKind::Timeout, "vendor request 0x77: transfer timed out"), false},
      {base::CoreError::io(std::make_error_code(std::errc::connection_reset)), true},
      {base::CoreError::io(std::make_error_code(std::errc::connection_aborted)), true},
      {base::CoreError::io(std::make_error_code(std::errc::not_connected)), true},
      {base::CoreError::io(std::make_error_code(std::errc::broken_pipe)), true},
      {base::CoreError::io(std::make_error_code(std::errc::permission_denied)), false},
  };
  for (const Row& row : rows) {
    // The trace names a failing row by its display text, since the table has no name column.
    SCOPED_TRACE(row.error.display());
    EXPECT_EQ(is_disconnect(row.error), row.expected);
  }
}

}  // namespace
}  // namespace zub::core
