// Shared libusb objects of the libusb backend (internal to src/platform): the context and
// an open device handle with interface 0 claimed. Devices and bulk queues share the handle,
// so the interface stays claimed until the last of them is gone.
#pragma once

#include <libusb.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zub::platform {

class LibusbContext {
 public:
  // Starts libusb with its own log silenced. Throws HostError when USB cannot be reached.
  static std::shared_ptr<LibusbContext> create();
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* get() const { return context_; }

  // Keeps `object` until the next sweep. For what a libusb callback lets go of but must not
  // destroy there: a device handle closed inside event handling would be used by libusb
  // after the callback returns.
  void retire(std::shared_ptr<void> object);
  // Destroys what was retired. Requires: not inside a libusb callback, none of our locks held.
  void sweep_retired();

 private:
  explicit LibusbContext(libusb_context* context) : context_(context) {}
  libusb_context* context_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> retired_;  // guarded by mutex_
};

class LibusbHandle {
 public:
  LibusbHandle(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  // Releases interface 0 and closes the device.
  ~LibusbHandle();
  LibusbHandle(const LibusbHandle&) = delete;
  LibusbHandle& operator=(const LibusbHandle&) = delete;

  libusb_device_handle* get() const { return handle_; }
  libusb_context* context() const { return context_->get(); }
  LibusbContext& owner() const { return *context_; }

  // Remembers that an operation reported the device gone (LIBUSB_ERROR_NO_DEVICE, or a
  // transfer ending LIBUSB_TRANSFER_NO_DEVICE). Any thread, callbacks included.
  void note_result(int libusb_code) {
    if (libusb_code == LIBUSB_ERROR_NO_DEVICE) disconnected_.store(true);
  }
  void note_transfer_status(int transfer_status) {
    if (transfer_status == LIBUSB_TRANSFER_NO_DEVICE) disconnected_.store(true);
  }
  bool disconnected() const { return disconnected_.load(); }

 private:
  std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* handle_;
  std::atomic<bool> disconnected_{false};
};

}  // namespace zub::platform
