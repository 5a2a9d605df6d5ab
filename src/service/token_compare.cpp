// Constant-time token comparison.
#include "service/token_compare.hpp"

#include <cstdint>

namespace zub::service {

bool token_equals(std::string_view candidate, std::string_view token) noexcept {
  if (candidate.size() != token.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit memcmp.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference = static_cast<uint8_t>(difference | (static_cast<uint8_t>(candidate[i]) ^ static_cast<uint8_t>(token[i])));
  }
  return difference == 0;
}

}  // namespace zub::service
