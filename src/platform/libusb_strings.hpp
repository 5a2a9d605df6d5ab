// Device strings for the libusb backend: string descriptors (UTF-16LE) and the sysfs
// attributes Linux keeps for every USB device, readable without opening it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zub::platform {

inline constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

// A string descriptor as UTF-8; unpaired surrogates become U+FFFD. Nothing when the bytes
// are not a string descriptor.
std::optional<std::string> decode_string_descriptor(std::span<const uint8_t> descriptor);

// The kernel's name of a device: "usb<bus>" for a root hub, else "<bus>-<port>.<port>...".
std::string sysfs_device_name(uint8_t bus, std::span<const uint8_t> port_chain);

// One attribute file of a device folder without its final newline; nothing when unreadable.
std::optional<std::string> read_sysfs_attribute(const std::filesystem::path& device_dir, std::string_view name);

}  // namespace zub::platform
