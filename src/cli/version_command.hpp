// The version command: the program's version, protocol and the images and firmware it carries.
#pragma once

#include <ostream>
#include <string>

namespace zub::cli {

// "2026.11.24.234": the bundled MCU firmware's version text.
std::string bundled_mcu_firmware_text();

// Prints the five lines, or with `json` the eight-key object indented by two spaces, each
// output ending with a line feed. Needs neither a service nor a board.
void print_version(bool json, std::ostream& out);

}  // namespace zub::cli
