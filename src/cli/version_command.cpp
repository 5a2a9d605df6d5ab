// Version lines and their JSON form.
#include "cli/version_command.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/version.hpp"
#include "cli/cli_grammar.hpp"
#include "json/writer.hpp"

namespace zub::cli {

namespace {

constexpr int kControlProtocol = 1;
constexpr int kCaptureImage = 2;
constexpr int kDeviceImage = 1;
constexpr const char* kProduct = "Zubra";
constexpr const char* kSupportedBcdDevice = "0x17xx";

}  // namespace

// Each field is zero-padded to a fixed width (4, 2, 2 and 3 digits), so the text keeps one shape;
// print_version calls it in both its text and JSON forms.
std::string bundled_mcu_firmware_text() { return fmt::format("{:04}.{:02}.{:02}.{:03}", 2026, 11, 24, 234); }

// Both forms read the same constants, so they cannot disagree; the JSON branch returns early, so
// exactly one form is written per call.
void print_version(bool json, std::ostream& out) {
  if (json) {
    // nlohmann::json keeps object keys sorted, so the indented output lists them in ascending
    // order whatever the order written here.
    const nlohmann::json value = {
        {"capture_image", kCaptureImage},
        {"control_protocol", kControlProtocol},
        {"device_image", kDeviceImage},
        {"mcu_firmware", bundled_mcu_firmware_text()},
        {"name", kProgramName},
        {"product", kProduct},
        {"supported_bcd_device", kSupportedBcdDevice},
        {"version", base::kVersion},
    };
    out << json::write(value, json::Layout::Indented) << '\n';
    return;
  }
  out << fmt::format("{} {} ({})\n", kProgramName, base::kVersion, kProduct)
      << fmt::format("control protocol: {}\n", kControlProtocol)
      << fmt::format("expected images: capture {}, device {}\n", kCaptureImage, kDeviceImage)
      << fmt::format("supported hardware: bcdDevice {}\n", kSupportedBcdDevice)
      << fmt::format("bundled MCU firmware: {}\n", bundled_mcu_firmware_text());
}

}  // namespace zub::cli
