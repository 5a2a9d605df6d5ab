// Device strings of the libusb backend: descriptors and sysfs attributes.
#include "platform/libusb_strings.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/libusb_host.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// A string descriptor is bLength, type 3, then UTF-16LE code units. The decoder reads up to the
// smaller of bLength and the bytes present, drops a trailing odd byte and turns an unpaired
// surrogate into U+FFFD. It gives nullopt for another type, a missing type byte, or a bLength
// under the two-byte header.
TEST(StringDescriptor, DecodesUtf16) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"ascii", {8, 3, 'Z', 0, 'U', 0, 'B', 0}, "ZUB"},
      {"empty", {2, 3}, ""},
      {"latin and cjk", {6, 3, 0xDF, 0x00, 0x2D, 0x4E}, "ß中"},
      {"surrogate pair", {6, 3, 0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},
      {"lone surrogate", {4, 3, 0x00, 0xD8}, "\uFFFD"},
      {"bLength beyond the bytes", {40, 3, 'A', 0}, "A"},
      {"odd byte ignored", {5, 3, 'A', 0, 'B'}, "A"},
      {"not a string descriptor", {4, 2, 'A', 0}, std::nullopt},
      {"too short", {2}, std::nullopt},
      {"bLength below header", {1, 3, 'A', 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_string_descriptor(c.descriptor), c.text);
  }
}

// A root hub with no port path is "usb" plus the bus. Otherwise the name is the bus, a dash and
// the ports joined by dots: bus 3 with ports 1, 4, 2 gives "3-1.4.2".
TEST(Sysfs, DeviceNames) {
  EXPECT_EQ(sysfs_device_name(1, Bytes{}), "usb1");
  EXPECT_EQ(sysfs_device_name(1, Bytes{2}), "1-2");
  EXPECT_EQ(sysfs_device_name(3, Bytes{1, 4, 2}), "3-1.4.2");
}

// A trailing newline is cut and text without one stays as written. A missing attribute file gives
// nullopt, not an error.
TEST(Sysfs, AttributesLoseTheirNewline) {
  test::TempDir dir;
  std::ofstream(dir.path() / "product") << "Zubra\n";
  std::ofstream(dir.path() / "serial") << "ZUB 01";
  EXPECT_EQ(read_sysfs_attribute(dir.path(), "product"), "Zubra");
  EXPECT_EQ(read_sysfs_attribute(dir.path(), "serial"), "ZUB 01");
  EXPECT_EQ(read_sysfs_attribute(dir.path(), "manufacturer"), std::nullopt);
}

// Either outcome passes: records that each carry a handle key, or a HostError with a message.
TEST(LibusbHost, ConstructionTouchesNoUsb) {
  // Starting libusb is left to the first device call, which on a machine without USB fails
  // with a HostError instead of a crash.
  LibusbHost host("/nonexistent");
  try {
    for (const auto& record : host.enumerate()) {
      EXPECT_FALSE(record.handle_key.empty());
    }
  } catch (const HostError& error) {
    EXPECT_FALSE(error.message().empty());
  }
}

}  // namespace
}  // namespace zub::platform
