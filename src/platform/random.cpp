// Random bytes through getrandom(2), and as hex digits.
#include "platform/random.hpp"

#include <sys/random.h>  // getrandom

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/core_error.hpp"
#include "base/hex.hpp"

namespace zub::platform {

void random_bytes(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::CoreError::io(std::error_code(errno, std::system_category()));
    }
    filled += static_cast<size_t>(n);
  }
}

std::string random_hex(size_t count) {
  std::vector<uint8_t> bytes(count, 0);
  random_bytes(bytes);
  return base::hex_lower(bytes);
}

}  // namespace zub::platform
