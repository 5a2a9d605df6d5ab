// The one place that picks the USB backend: ZUB_USB_BACKEND=sim gives the simulated board
// (boards from ZUB_SIM_CONFIG, transfer log in ZUB_SIM_LOG), anything else libusb.
#pragma once

#include <memory>

#include "platform/usb_host.hpp"

namespace zub::cli {

// A new host; the caller keeps it for the life of the process (the simulated boards keep
// their state in it). Never touches USB itself: libusb starts at the first device call.
std::unique_ptr<platform::UsbHost> make_usb_host();

}  // namespace zub::cli
