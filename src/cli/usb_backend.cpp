// Choice of the USB backend from the environment.
#include "cli/usb_backend.hpp"

#include <cstdlib>
#include <string_view>

#include "platform/libusb_host.hpp"
#include "sim/sim_host.hpp"

namespace zub::cli {

namespace {

// Unset and empty both give nullopt, so the simulator gets no path for that setting rather than an
// empty one.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::unique_ptr<platform::UsbHost> make_usb_host() {
  const char* backend = std::getenv("ZUB_USB_BACKEND");
  // Exact, case-sensitive match: "SIM", "sim " or an unset variable all fall through to libusb.
  if (backend && std::string_view(backend) == "sim") {
    sim::SimOptions options;
    options.config_path = env_path("ZUB_SIM_CONFIG");
    options.log_path = env_path("ZUB_SIM_LOG");
    return std::make_unique<sim::SimHost>(std::move(options));
  }
  return std::make_unique<platform::LibusbHost>();
}

}  // namespace zub::cli
