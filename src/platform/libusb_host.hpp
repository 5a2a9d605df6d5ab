// The libusb-1.0 backend of UsbHost for real boards. libusb starts at the first device
// operation, so a machine without USB runs everything that does not touch a board.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/usb_host.hpp"

namespace zub::platform {

class LibusbContext;

class LibusbHost final : public UsbHost {
 public:
  // `sysfs_root` is where Linux lists USB devices; strings and serials come from there
  // first, so they are known even when opening the device is refused.
  explicit LibusbHost(std::filesystem::path sysfs_root = "/sys/bus/usb/devices");
  ~LibusbHost() override;

  std::vector<UsbDeviceRecord> enumerate() override;
  std::optional<std::pair<std::string, std::string>> read_strings(const UsbDeviceRecord& device) override;
  std::unique_ptr<UsbDevice> open(const UsbDeviceRecord& device) override;

 private:
  // Starts libusb once; a failure is thrown (HostError) and tried again at the next call.
  std::shared_ptr<LibusbContext> context();

  const std::filesystem::path sysfs_root_;
  std::mutex mutex_;
  std::shared_ptr<LibusbContext> context_;  // guarded by mutex_
};

}  // namespace zub::platform
