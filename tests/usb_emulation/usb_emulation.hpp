// Simulated boards on an emulated USB bus for the libusb backend: umockdev's testbed gives an
// unmodified libusb (through the preload library this suite links) a fake /sys and /dev/bus/usb,
// and each board's device node answers the usbfs ioctls through a sim::UsbfsDevice over the
// same board model the simulated host uses. Boards that leave the sim bus (a disconnect, a
// reboot) are unplugged as the kernel would, and plugged in again when they come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_thread.hpp"
#include "sim/sim_bus.hpp"

namespace zub::test {

struct EmulationOptions {
  // With USBDEVFS_CAP_BULK_SCATTER_GATHER libusb sends one URB per bulk transfer; without it,
  // 16 KiB URBs chained as continuations.
  bool scatter_gather = true;
};

class UsbEmulation {
 public:
  // Creates the testbed and plugs the boards in. Create it before any libusb context and
  // destroy it after the last: libusb reads the testbed when it starts.
  explicit UsbEmulation(sim::SimConfig config, EmulationOptions options = {}, sim::SimOptions sim_options = {});
  ~UsbEmulation();
  UsbEmulation(const UsbEmulation&) = delete;
  UsbEmulation& operator=(const UsbEmulation&) = delete;

  sim::SimBus& bus() { return *bus_; }
  // The variables a child process needs to see the same bus (the preload library).
  std::vector<std::string> child_environment() const;

  // Device address of the board with this serial while plugged in.
  std::optional<uint8_t> address_of(const std::string& serial) const;
  // Blocks (up to a bound) until the board is plugged in again with another address than
  // `old_address`; returns the new one.
  std::optional<uint8_t> wait_replugged(const std::string& serial, uint8_t old_address);
  // URBs the board's node holds (in flight or not reaped yet), over every plug so far.
  size_t urbs_held() const;

  // One board plugged in at one address (its node's ioctl handler and usbfs device).
  struct Plug;

 private:
  void plug(const sim::PresentBoard& board);
  void unplug(Plug& plug);
  void add_hubs(const platform::UsbDeviceRecord& record);
  void watch();

  const EmulationOptions options_;
  const std::shared_ptr<sim::SimBus> bus_;
  struct Testbed;
  std::unique_ptr<Testbed> testbed_;  // touched by the constructor, the watcher and the destructor only

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Plug>> plugs_;  // every plug so far; unplugged ones answer ENODEV
  std::vector<std::string> hubs_;             // sysfs names of the hubs added
  bool stopping_ = false;

  platform::NamedThread watcher_;  // "zub-usb-watch": follows the sim bus's boards
};

}  // namespace zub::test
