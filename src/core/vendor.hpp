// The board's vendor control requests: the request table, raw control transfers, the
// retrying vendor_in / vendor_out, and the status and firmware version queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/board.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

// One OUT request of the table: its code, its timeout and whether a stall is retried.
struct VendorOut {
  uint8_t request;
  std::chrono::milliseconds timeout;
  bool stall_retry;
};

inline constexpr uint8_t kReqAppQuery = 0x75;
inline constexpr uint8_t kReqRegBatch = 0x7C;
inline constexpr std::chrono::milliseconds kAppQueryTimeout{500};

inline constexpr VendorOut kRegBatchOut{0x7C, std::chrono::milliseconds(1500), true};
inline constexpr VendorOut kSetIdle{0x78, std::chrono::milliseconds(500), false};
inline constexpr VendorOut kSetMode{0x79, std::chrono::milliseconds(500), false};
inline constexpr VendorOut kSetDownloadSize{0x73, std::chrono::milliseconds(5000), false};
inline constexpr VendorOut kFinishConfig{0x74, std::chrono::milliseconds(500), false};
inline constexpr VendorOut kRebootMcu{0x77, std::chrono::milliseconds(500), false};

// APP_QUERY wIndex values.
inline constexpr uint16_t kAppStatusIndex = 0;
inline constexpr uint16_t kApp1Index = 1;
inline constexpr uint16_t kApp2Index = 2;
// REG_BATCH wValue: 0 writes pairs, 1 latches a read request.
inline constexpr uint16_t kRegBatchWrite = 0;
inline constexpr uint16_t kRegBatchReadRequest = 1;
// SET_MODE wValue.
inline constexpr uint16_t kModePrepareDownload = 2;
inline constexpr uint16_t kModeRun = 1;
// The value the firmware wants in both wValue and wIndex before it reboots.
inline constexpr uint16_t kRebootGuard = 0xB007;
inline constexpr size_t kMaxControlData = 65535;

// Decoded GET_APP_STATUS reply.
struct AppStatus {
  uint8_t state = 0;  // byte 0 & 0x0F
  uint8_t flags = 0;  // byte 0 & 0xF0, in place
  uint8_t extra = 0;  // byte 1
  // Both configuration bits set: a downloaded capture image is configured.
  bool configuration_complete() const { return (state & 0x03) == 0x03; }
};

struct App2Status {
  uint32_t version = 0;
  bool valid = false;
};

// The bytes of a control IN, or its failure.
struct ControlReply {
  std::vector<uint8_t> data;
  std::optional<platform::TransferError> error;
  bool ok() const { return !error.has_value(); }
};

// Raw transfers: no retry, no mapping. control_in sends wValue 0 with a timeout of 0.5 s
// plus `extra_seconds`; the reply may be shorter than `length`.
ControlReply control_in(Board& board, uint8_t request, uint16_t index, uint16_t length, unsigned extra_seconds = 0);
std::optional<platform::TransferError> control_out(Board& board, uint8_t request, uint16_t value, uint16_t index,
                                                   std::span<const uint8_t> data, std::chrono::milliseconds timeout);

// APP_QUERY with its retry: a timeout or stall gives up at once, other failures are tried
// once more after 2 ms. Throws CoreError (context "vendor request 0x75").
std::vector<uint8_t> vendor_in(Board& board, uint16_t index, uint16_t length);

// Any OUT request: one more try after 2 ms unless it stalled and `stall_retry` is off.
// Throws CoreError (context "vendor request 0x{:02X}").
void vendor_out(Board& board, uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                std::chrono::milliseconds timeout, bool stall_retry);
void vendor_out(Board& board, const VendorOut& request, uint16_t value, uint16_t index,
                std::span<const uint8_t> data = {});

// Throw CoreError; short replies are Protocol errors.
AppStatus get_app_status(Board& board);
uint32_t read_app1_version(Board& board);
App2Status read_app2_status(Board& board);

}  // namespace zub::core
