// The board table of `list`, the board check of `info` and its identity and firmware trees.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace zub::cli {

// Prints the devices reply (GET /api/devices) as a table with the board the service holds
// and the suggested upgrade commands, or the one no-devices line. Never fails.
void print_device_list(std::ostream& out, const nlohmann::json& reply);

// The status reply's `device` (a copy), checked against the serial the user asked for
// (compared byte for byte). Throws CoreError NotFound: "device {} is not connected",
// "no capture device is connected" or "service has device {} open, not {}; run `zubra3-cli list`".
nlohmann::json select_device(const nlohmann::json& status_reply, const std::optional<std::string>& wanted_serial);

// Prints the device as a titled tree, then its identity and firmware as titled trees and
// its firmware error. Never fails.
void print_info(std::ostream& out, const nlohmann::json& device);

}  // namespace zub::cli
