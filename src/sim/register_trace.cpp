// Register trace lines of the simulated board.
#include "sim/register_trace.hpp"

#include <fmt/format.h>

namespace zub::sim {

namespace {
constexpr uint8_t kRegBatch = 0x7C;
}  // namespace

void RegisterTrace::control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data) {
  std::string line;
  if (request == kRegBatch && value == 0) {
    line = "write";
    // A trailing odd byte is dropped; 08 E2 09 00 traces as "write 08=E2 09=00".
    for (size_t i = 0; i + 1 < data.size(); i += 2) line += fmt::format(" {:02X}={:02X}", data[i], data[i + 1]);
  } else if (request == kRegBatch && value == 1) {
    line = "read";
    // Only the first byte of each pair is listed, with bit 7 cleared: B4 00 B5 00 traces as "read
    // 34 35".
    for (size_t i = 0; i + 1 < data.size(); i += 2) line += fmt::format(" {:02X}", data[i] & 0x7F);
  } else {
    line = fmt::format("request 0x{:02X} value=0x{:04X} index=0x{:04X}", request, value, index);
  }
  lines_.push_back(std::move(line));
}

}  // namespace zub::sim
