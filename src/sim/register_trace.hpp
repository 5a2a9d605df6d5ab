// The simulated board's register trace: every control OUT the board accepted, with the
// REG_BATCH payloads spelt as register pairs, so tests compare the host's exact sequences.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zub::sim {

// Lines, in the order the board applied them:
//   "write 08=E2 09=00"            REG_BATCH write pairs (register=value, upper-case hex)
//   "read 34 35 36"                REG_BATCH read request (the registers without bit 7)
//   "request 0x79 value=0x0001 index=0x0000"   any other control OUT
// Not thread-safe: it lives in the board model, under the sim bus's mutex.
class RegisterTrace {
 public:
  void control_out(uint8_t request, uint16_t value, uint16_t index, std::span<const uint8_t> data);
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace zub::sim
