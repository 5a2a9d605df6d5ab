// The one set of names for transaction types, responses, directions, bus speeds, bus
// events and packet codes, shared by the record view, the statistics and the filter.
#pragma once

#include <cstdint>
#include <string_view>

namespace zub::proto {

// Packet codes of the stream (6 bits).
inline constexpr uint8_t kCodeOther = 0x00;
inline constexpr uint8_t kCodeOut = 0x11;
inline constexpr uint8_t kCodePing = 0x14;
inline constexpr uint8_t kCodeSof = 0x15;
inline constexpr uint8_t kCodeSplit = 0x18;
inline constexpr uint8_t kCodeIn = 0x19;
inline constexpr uint8_t kCodePre = 0x1C;
inline constexpr uint8_t kCodeSetup = 0x1D;
inline constexpr uint8_t kCodeExt = 0x21;
inline constexpr uint8_t kCodeData0 = 0x23;
inline constexpr uint8_t kCodeData2 = 0x27;
inline constexpr uint8_t kCodeData1 = 0x2B;
inline constexpr uint8_t kCodeMdata = 0x2F;
inline constexpr uint8_t kCodeLpm = 0x30;
inline constexpr uint8_t kCodeAck = 0x32;
inline constexpr uint8_t kCodeNyet = 0x36;
inline constexpr uint8_t kCodeNak = 0x3A;
inline constexpr uint8_t kCodeStall = 0x3E;

// Transaction type codes (4 bits) that can open a transaction.
inline constexpr uint8_t kTypeOut = 1;
inline constexpr uint8_t kTypePing = 4;
inline constexpr uint8_t kTypeSof = 5;
inline constexpr uint8_t kTypeIn = 9;
inline constexpr uint8_t kTypeSetup = 13;

// Bus event id that carries the bus speed in bits 1..0 of aux.
inline constexpr uint8_t kBusEventSpeed = 10;

// Data packets, LPM included.
constexpr bool is_data_code(uint8_t code) noexcept {
  return code == kCodeData0 || code == kCodeData2 || code == kCodeData1 || code == kCodeMdata ||
         code == kCodeLpm;
}

constexpr bool is_handshake_code(uint8_t code) noexcept {
  return code == kCodeAck || code == kCodeNyet || code == kCodeNak || code == kCodeStall;
}

// Payload bytes of a packet: len less PID and CRC for data packets, else 0.
constexpr uint16_t packet_data_len(uint8_t code, uint16_t len) noexcept {
  return is_data_code(code) && len >= 3 ? static_cast<uint16_t>(len - 3) : 0;
}

// "OTHER", "OUT", ... for the listed codes; "UNKNOWN" for any other.
std::string_view packet_code_name(uint8_t code) noexcept;

// Type names by the 4-bit transaction type ("OTHER" for unnamed types and values above 15).
std::string_view transaction_type_name(uint8_t type) noexcept;

// "setup", "in", "out" or "other" by transaction type.
std::string_view direction_name(uint8_t type) noexcept;

// "NONE", "ACK", ... "UNKNOWN" by the 3-bit response code ("UNKNOWN" above 7 as well).
std::string_view response_name(uint8_t resp) noexcept;

// "high", "full", "low", "full-pre" by speed code; "unknown" for any other value.
std::string_view speed_name(uint8_t speed) noexcept;

// "vbus" ... "speed" for ids 1..10; "event" for any other id.
std::string_view bus_event_name(uint8_t id) noexcept;

}  // namespace zub::proto
