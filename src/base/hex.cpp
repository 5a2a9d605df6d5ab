// Hex encoding into a string.
#include "base/hex.hpp"

namespace zub::base {

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  put_hex_lower(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace zub::base
