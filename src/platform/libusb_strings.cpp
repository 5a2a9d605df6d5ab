// String descriptors and sysfs attributes of USB devices.
#include "platform/libusb_strings.hpp"

#include <fstream>
#include <iterator>

#include "base/utf8.hpp"

namespace zub::platform {

namespace {

// Attribute files are short; a bound keeps a strange file from being read whole.
constexpr size_t kMaxAttributeBytes = 4096;
constexpr uint8_t kStringDescriptorType = 0x03;

}  // namespace

std::optional<std::string> decode_string_descriptor(std::span<const uint8_t> descriptor) {
  if (descriptor.size() < 2 || descriptor[1] != kStringDescriptorType) return std::nullopt;
  // bLength bounds the text; a device that claims more than it sent is cut to what arrived.
  const size_t length = std::min<size_t>(descriptor[0], descriptor.size());
  if (length < 2) return std::nullopt;
  std::string out;
  const size_t units = (length - 2) / 2;
  for (size_t i = 0; i < units; ++i) {
    char32_t unit = descriptor[2 + 2 * i] | descriptor[3 + 2 * i] << 8;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const char32_t low = descriptor[4 + 2 * i] | descriptor[5 + 2 * i] << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
    base::append_utf8(out, unit);
  }
  return out;
}

std::string sysfs_device_name(uint8_t bus, std::span<const uint8_t> port_chain) {
  if (port_chain.empty()) return "usb" + std::to_string(bus);
  std::string name = std::to_string(bus) + "-";
  for (size_t i = 0; i < port_chain.size(); ++i) {
    if (i > 0) name.push_back('.');
    name += std::to_string(port_chain[i]);
  }
  return name;
}

std::optional<std::string> read_sysfs_attribute(const std::filesystem::path& device_dir, std::string_view name) {
  std::ifstream file(device_dir / name, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text(kMaxAttributeBytes, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(file.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace zub::platform
