// The capture engine's registers in the board's window: direct registers below 0x80 and
// indirect addresses behind INDIRECT_INDEX / INDIRECT_DATA.
#pragma once

#include <cstdint>

#include "core/registers.hpp"

namespace zub::capture {

// Direct registers.
inline constexpr uint8_t kProbeCtrl = 0x03;
inline constexpr uint8_t kProbeParam = 0x04;  // 0x04..0x07
inline constexpr uint8_t kFilterTypeMask = 0x30;
inline constexpr uint8_t kFilterRespMask = 0x31;
inline constexpr uint8_t kFilterStatMask = 0x32;
inline constexpr uint8_t kPacketCount = 0x34;  // u32 LE; BYTE_COUNT follows at 0x38
inline constexpr uint8_t kByteCount = 0x38;
inline constexpr uint8_t kDropCount = 0x44;
inline constexpr uint8_t kSeqCount = 0x50;

// Indirect addresses.
inline constexpr uint8_t kLedMode = 0x10;
inline constexpr uint8_t kLedRed = 0x11;
inline constexpr uint8_t kLedGreen = 0x12;
inline constexpr uint8_t kLedRedPattern = 0x13;
inline constexpr uint8_t kLedGreenPattern = 0x14;
inline constexpr uint8_t kLedPeriod = 0x15;
inline constexpr uint8_t kLedPhase = 0x16;
inline constexpr uint8_t kCaptureCtrl = core::kIndCaptureCtrl;  // 0xE2, also the module version
inline constexpr uint8_t kCaptureStatus = 0xE3;                 // also the module bitmap
inline constexpr uint8_t kPhySpeed = 0xE4;
inline constexpr uint8_t kPhyStatus = 0xE5;
inline constexpr uint8_t kFilterMode = 0xE6;
inline constexpr uint8_t kFilterSlot = core::kIndFilterSlot;  // 0xE7..0xEB
inline constexpr uint8_t kAuxStatus = 0xEC;
inline constexpr uint8_t kIoEventMask = 0xED;
// The timestamp's last (usage) byte and the counters' first byte share 0xF5: each is read
// as one burst from its own start address.
inline constexpr uint8_t kTimestamp = 0xEE;
inline constexpr size_t kTimestampBytes = 8;
inline constexpr uint8_t kHwCounters = 0xF5;
inline constexpr size_t kHwCounterBytes = 10;

inline constexpr size_t kFilterSlots = 8;

// CAPTURE_CTRL values.
inline constexpr uint8_t kCaptureOff = 0x00;
inline constexpr uint8_t kCaptureConfiguring = 0x0E;
inline constexpr uint8_t kCaptureEnable = 0x01;
inline constexpr uint8_t kCaptureAutoSpeed = 0x10;

// CAPTURE_STATUS bits.
inline constexpr uint8_t kStatusEnabled = 0x01;
inline constexpr uint8_t kStatusIo0 = 0x40;
inline constexpr uint8_t kStatusIo1 = 0x80;

// PHY_STATUS bits.
inline constexpr uint8_t kPhyDone = 0x02;
inline constexpr uint8_t kPhyFailed = 0x04;

// FILTER_MODE bits.
inline constexpr uint8_t kFilterEnabled = 0x01;
inline constexpr uint8_t kFilterKeepMatching = 0x02;
inline constexpr uint8_t kFilterApply = 0x04;

}  // namespace zub::capture
