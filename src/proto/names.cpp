// Name tables of the record protocol.
#include "proto/names.hpp"

#include <array>

namespace zub::proto {

namespace {

// The index is the 4-bit type code itself, so kTypeIn (9) reads "IN" and kTypeSetup (13) reads
// "SETUP"; every slot without a name of its own holds "OTHER", so transaction_type_name needs only
// a bounds check.
constexpr std::array<std::string_view, 16> kTypeNames = {
    "SPECIAL", "OUT", "EXT", "OTHER", "PING", "SOF", "OTHER", "OTHER",
    "SPLIT", "IN", "OTHER", "OTHER", "PRE", "SETUP", "OTHER", "OTHER",
};

// The 3-bit response code indexes this table, so code 7 and any value above 7 both read "UNKNOWN".
constexpr std::array<std::string_view, 8> kResponseNames = {
    "NONE", "ACK", "NAK", "STALL", "NYET", "S-NYET", "C-NYET", "UNKNOWN",
};

constexpr std::array<std::string_view, 4> kSpeedNames = {"high", "full", "low", "full-pre"};

// Slot 0 holds the same "event" that bus_event_name gives past the table, so ids 0 and 11 read
// alike; slot 10 is kBusEventSpeed.
constexpr std::array<std::string_view, 11> kBusEventNames = {
    "event", "vbus", "id", "rxerror", "host_disconnect", "reset",
    "disconnect", "suspend", "resume", "chirp", "speed",
};

}  // namespace

// The 6-bit codes are sparse, so a switch replaces a table: kCodeOther (0x00) reads "OTHER", while
// an unlisted code such as 0x01 reads "UNKNOWN".
std::string_view packet_code_name(uint8_t code) noexcept {
  switch (code) {
    case kCodeOther: return "OTHER";
    case kCodeOut: return "OUT";
    case kCodePing: return "PING";
    case kCodeSof: return "SOF";
    case kCodeSplit: return "SPLIT";
    case kCodeIn: return "IN";
    case kCodePre: return "PRE";
    case kCodeSetup: return "SETUP";
    case kCodeExt: return "EXT";
    case kCodeData0: return "DATA0";
    case kCodeData2: return "DATA2";
    case kCodeData1: return "DATA1";
    case kCodeMdata: return "MDATA";
    case kCodeLpm: return "LPM";
    case kCodeAck: return "ACK";
    case kCodeNyet: return "NYET";
    case kCodeNak: return "NAK";
    case kCodeStall: return "STALL";
    default: return "UNKNOWN";
  }
}

std::string_view transaction_type_name(uint8_t type) noexcept {
  return type < kTypeNames.size() ? kTypeNames[type] : "OTHER";
}

// Only setup, IN and OUT types carry a direction; kTypePing, kTypeSof and every other type read
// "other".
std::string_view direction_name(uint8_t type) noexcept {
  switch (type) {
    case kTypeSetup: return "setup";
    case kTypeIn: return "in";
    case kTypeOut: return "out";
    default: return "other";
  }
}

std::string_view response_name(uint8_t resp) noexcept {
  return resp < kResponseNames.size() ? kResponseNames[resp] : "UNKNOWN";
}

// The speed code indexes the four names directly, so a code of 4 or more reads "unknown".
std::string_view speed_name(uint8_t speed) noexcept {
  return speed < kSpeedNames.size() ? kSpeedNames[speed] : "unknown";
}

std::string_view bus_event_name(uint8_t id) noexcept {
  return id < kBusEventNames.size() ? kBusEventNames[id] : "event";
}

}  // namespace zub::proto
