// Vendor control requests with their fixed retry rules and reply checks.
#include "core/vendor.hpp"

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/usb_errors.hpp"

namespace zub::core {

namespace {

using platform::TransferFailure;

// Pause before the single retry in vendor_in and vendor_out.
constexpr std::chrono::milliseconds kRetryPause{2};

// Little-endian decode of the first four bytes; callers check that the reply holds at least four
// before calling.
uint32_t le32(const std::vector<uint8_t>& bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// The buffer is sized to `length` first because the host layer fills it in place. The timeout is
// 500 ms plus whole seconds, so extra_seconds 2 gives 2500 ms.
ControlReply control_in(Board& board, uint8_t request, uint16_t index, uint16_t length, unsigned extra_seconds) {
  ControlReply reply;
  reply.data.resize(length);
  const auto timeout = kAppQueryTimeout + std::chrono::seconds(extra_seconds);
  const platform::TransferResult result = board.device().control_in(request, 0, index, reply.data, timeout);
  if (!result.ok()) {
    reply.error = result.error;
    // A failed reply carries no bytes, so callers test ok() before reading data.
    reply.data.clear();
    return reply;
  }
  // Trims the buffer to the bytes actually received; the min keeps a reported length above the
  // request from growing it.
  reply.data.resize(std::min<size_t>(result.length, length));
  return reply;
}

std::optional<platform::TransferError> control_out(Board& board, uint8_t request, uint16_t value, uint16_t index,
                                                   std::span<const uint8_t> data, std::chrono::milliseconds timeout) {
  // Data over 65535 bytes is refused as InvalidArgument with OS code 0, and the device is never
  // touched.
  if (data.size() > kMaxControlData) return platform::TransferError{TransferFailure::InvalidArgument, 0};
  return board.device().control_out(request, value, index, data, timeout).error;
}

std::vector<uint8_t> vendor_in(Board& board, uint16_t index, uint16_t length) {
  constexpr std::string_view kContext = "vendor request 0x75";
  ControlReply reply = control_in(board, kReqAppQuery, index, length);
  if (reply.ok()) return std::move(reply.data);
  const TransferFailure failure = reply.error->failure;
  // These two failures are thrown without a second try and map to the Timeout and Protocol kinds.
  if (failure == TransferFailure::Cancelled || failure == TransferFailure::Stall) {
    throw map_transfer_error(*reply.error, kContext);
  }
  board.clock().sleep_for(kRetryPause);
  reply = control_in(board, kReqAppQuery, index, length);
  if (reply.ok()) return std::move(reply.data);
  throw map_transfer_error(*reply.error, kContext);
}

void vendor_out(Board& board, uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                std::chrono::milliseconds timeout, bool stall_retry) {
  auto error = control_out(board, request, value, index, data, timeout);
  if (!error) return;
  const std::string context = fmt::format("vendor request 0x{:02X}", request);
  // Unlike vendor_in, a timeout here is retried. A stall is retried only when the request allows
  // it; otherwise it is thrown as Protocol, with the text map_transfer_error would give.
  if (error->failure == TransferFailure::Stall && !stall_retry) {
    throw base::CoreError(base::ErrorKind::Protocol, fmt::format("{}: endpoint stalled", context));
  }
  board.clock().sleep_for(kRetryPause);
  error = control_out(board, request, value, index, data, timeout);
  // Only the second failure is reported; the first one's kind is dropped.
  if (error) throw map_transfer_error(*error, context);
}

void vendor_out(Board& board, const VendorOut& request, uint16_t value, uint16_t index,
                std::span<const uint8_t> data) {
  vendor_out(board, request.request, value, index, data, request.timeout, request.stall_retry);
}

AppStatus get_app_status(Board& board) {
  const auto reply = vendor_in(board, kAppStatusIndex, 2);
  if (reply.size() < 2) {
    throw base::CoreError(base::ErrorKind::Protocol, fmt::format("GET_APP_STATUS returned {} bytes", reply.size()));
  }
  // The high nibble is kept in place, not shifted: a first byte of 0x53 gives state 0x03 and flags
  // 0x50, so configuration_complete() is true.
  return AppStatus{static_cast<uint8_t>(reply[0] & 0x0F), static_cast<uint8_t>(reply[0] & 0xF0), reply[1]};
}

uint32_t read_app1_version(Board& board) {
  const auto reply = vendor_in(board, kApp1Index, 4);
  if (reply.size() < 4) throw base::CoreError(base::ErrorKind::Protocol, "APP1 version read failed");
  return le32(reply);
}

App2Status read_app2_status(Board& board) {
  const auto reply = vendor_in(board, kApp2Index, 5);
  if (reply.size() < 5) throw base::CoreError(base::ErrorKind::Protocol, "APP2 status read failed");
  // Bytes 0..3 are the version and any nonzero byte 4 marks it valid; bytes past the fifth are
  // ignored.
  return App2Status{le32(reply), reply[4] != 0};
}

}  // namespace zub::core
