// Percent-encoding of query components.
#include "service/percent_encode.hpp"

#include "base/hex.hpp"

namespace zub::service {

namespace {

constexpr bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  // The output is at least as long as the input, and each escaped byte adds two more characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      // A space, 0x20, becomes the three characters "%20": the '%' here, then the two hex digits
      // after it.
      char escape[3] = {'%'};
      base::put_hex_upper(escape + 1, c);
      out.append(escape, 3);
    }
  }
  return out;
}

}  // namespace zub::service
