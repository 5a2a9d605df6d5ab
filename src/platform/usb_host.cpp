// Host-layer error values shared by every UsbHost backend.
#include "platform/usb_host.hpp"

#include <utility>

namespace zub::platform {

HostError::HostError(HostErrorKind kind, std::string message, std::optional<int32_t> os_code)
    : std::runtime_error(message), kind_(kind), message_(std::move(message)), os_code_(os_code) {}

std::string HostError::description() const {
  if (!os_code_ || *os_code_ == 0) return message_;
  return message_ + " (error " + std::to_string(*os_code_) + ")";
}

}  // namespace zub::platform
