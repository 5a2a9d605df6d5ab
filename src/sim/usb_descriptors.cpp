// Device, configuration and string descriptors of a simulated board.
#include "sim/usb_descriptors.hpp"

#include <initializer_list>
#include <string>

#include "base/utf8.hpp"

namespace zub::sim {

namespace {

// Descriptor type codes as they appear in byte 1 of each descriptor; the vendor class code marks
// the device and its one interface as vendor-specific.
constexpr uint8_t kDeviceType = 0x01;
constexpr uint8_t kConfigurationType = 0x02;
constexpr uint8_t kStringType = 0x03;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kVendorClass = 0xFF;
// 2 + 2 × 126 = 254, the largest even bLength that fits in that byte.
constexpr size_t kMaxStringUnits = 126;  // bLength is one byte

// Low byte first, as every multi-byte descriptor field is little-endian: 0x0409 is written 09 04.
void put_le16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_bytes(std::vector<uint8_t>& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t byte : bytes) out.push_back(byte);
}

bool super_speed(platform::UsbSpeed speed) {
  return speed == platform::UsbSpeed::Super || speed == platform::UsbSpeed::SuperPlus;
}

// wMaxPacketSize for bulk endpoints by bus speed: 1024 at SuperSpeed and SuperSpeedPlus, 512 at
// high speed, 64 for every other speed.
uint16_t bulk_packet_size(platform::UsbSpeed speed) {
  if (super_speed(speed)) return 1024;
  if (speed == platform::UsbSpeed::High) return 512;
  return 64;
}

uint8_t transfer_type(EndpointType type) {
  switch (type) {
    case EndpointType::Isochronous: return 0x01;
    case EndpointType::Bulk: return 0x02;
    case EndpointType::Interrupt: return 0x03;
  }
  // A value outside the enum falls through the switch and is described as bulk.
  return 0x02;
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD.
std::vector<uint16_t> utf16_units(std::string_view text) {
  std::vector<uint16_t> units;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Each pass decodes one code point at p and advances by its byte length; bytes below 0x80 take
  // the one-byte path without the scanner.
  while (p < end) {
    char32_t code = *p;
    size_t length = 1;
    if (*p >= 0x80) {
      const base::Utf8Sequence sequence = base::scan_utf8(p, end);
      length = sequence.length;
      code = 0xFFFD;
      if (sequence.valid) {
        // The lead byte keeps 7 - length payload bits: for "€" (E2 82 AC), length 3 gives E2 &
        // 0x0F = 0x2, then 0x82, then 0x20AC after both continuation bytes.
        code = *p & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (p[k] & 0x3F);
      }
    }
    // Code points beyond U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
    p += length;
  }
  return units;
}

}  // namespace

std::vector<uint8_t> device_descriptor(const SimBoardConfig& board) {
  std::vector<uint8_t> out = {18, kDeviceType};
  // bcdUSB 3.00 for SuperSpeed and SuperSpeedPlus, else 2.00.
  put_le16(out, super_speed(board.speed) ? 0x0300 : 0x0200);  // bcdUSB
  put_bytes(out, {kVendorClass, 0x00, 0x00});
  out.push_back(super_speed(board.speed) ? 9 : 64);  // bMaxPacketSize0 (2^9 for SuperSpeed)
  put_le16(out, board.vid);
  put_le16(out, board.pid);
  put_le16(out, board.bcd_device);
  // A string the board lacks gets index 0 here, and string_descriptor answers nothing for it.
  out.push_back(board.manufacturer ? kManufacturerString : 0);
  out.push_back(board.product ? kProductString : 0);
  out.push_back(board.serial ? kSerialString : 0);
  out.push_back(1);  // bNumConfigurations
  return out;
}

std::vector<uint8_t> configuration_descriptor(const SimBoardConfig& board) {
  // wTotalLength covers the configuration, the single interface and 7 bytes per endpoint: two
  // endpoints give 9 + 9 + 14 = 32.
  const size_t total = 9 + 9 + 7 * board.endpoints.size();
  std::vector<uint8_t> out = {9, kConfigurationType};
  put_le16(out, static_cast<uint16_t>(total));
  put_bytes(out, {1, 1, 0, 0x80, 50});  // one interface, value 1, bus powered, 100 mA
  put_bytes(out, {9, kInterfaceType, 0, 0, static_cast<uint8_t>(board.endpoints.size()), kVendorClass, 0, 0, 0});
  for (const SimEndpoint& endpoint : board.endpoints) {
    put_bytes(out, {7, kEndpointType, endpoint.address, transfer_type(endpoint.type)});
    // Bulk endpoints take the speed-dependent size; interrupt and isochronous ones are fixed at 64
    // bytes with bInterval 1.
    put_le16(out, endpoint.type == EndpointType::Bulk ? bulk_packet_size(board.speed) : 64);
    out.push_back(endpoint.type == EndpointType::Bulk ? 0 : 1);  // bInterval
  }
  return out;
}

std::vector<uint8_t> encode_string_descriptor(std::string_view text) {
  std::vector<uint16_t> units = utf16_units(text);
  // Text is cut at 126 UTF-16 units so bLength fits in one byte; "€" alone yields bLength 4.
  if (units.size() > kMaxStringUnits) units.resize(kMaxStringUnits);
  std::vector<uint8_t> out = {static_cast<uint8_t>(2 + 2 * units.size()), kStringType};
  for (uint16_t unit : units) put_le16(out, unit);
  return out;
}

std::optional<std::vector<uint8_t>> string_descriptor(const SimBoardConfig& board, uint8_t index) {
  const std::optional<std::string>* text = nullptr;
  switch (index) {
    case 0: {
      // Index 0 is not text but the language list: bLength 4 and the single language ID 0x0409.
      std::vector<uint8_t> out = {4, kStringType};
      put_le16(out, kLanguageEnglishUs);
      return out;
    }
    case kManufacturerString: text = &board.manufacturer; break;
    case kProductString: text = &board.product; break;
    case kSerialString: text = &board.serial; break;
    default: return std::nullopt;
  }
  // A known index whose string the board leaves unset answers nothing, like an unknown index.
  if (!*text) return std::nullopt;
  return encode_string_descriptor(**text);
}

// Values are in Mb/s as the Linux attribute shows them; Unknown and any value outside the enum
// read "unknown".
std::string_view sysfs_speed(platform::UsbSpeed speed) {
  switch (speed) {
    case platform::UsbSpeed::Low: return "1.5";
    case platform::UsbSpeed::Full: return "12";
    case platform::UsbSpeed::High: return "480";
    case platform::UsbSpeed::Super: return "5000";
    case platform::UsbSpeed::SuperPlus: return "10000";
    case platform::UsbSpeed::Unknown: break;
  }
  return "unknown";
}

}  // namespace zub::sim
