// Turns failures of the USB host layer into CoreErrors, once, at the edge of board access.
#pragma once

#include <string_view>

#include "base/core_error.hpp"
#include "platform/usb_host.hpp"

namespace zub::core {

// `context` names the operation ("vendor request 0x75"); a disconnect leaves it out so a
// vanished board always reads "device disconnected".
base::CoreError map_transfer_error(const platform::TransferError& error, std::string_view context);

base::CoreError map_host_error(const platform::HostError& error);

}  // namespace zub::core
