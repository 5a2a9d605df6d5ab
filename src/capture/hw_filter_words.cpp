// Hardware filter condition words.
#include "capture/hw_filter_words.hpp"

#include "base/core_error.hpp"

namespace zub::capture {

namespace {
constexpr unsigned kMaxAddress = 127;
constexpr unsigned kMaxEndpoint = 15;
}  // namespace

uint32_t condition_word(const config::HwCondition& condition) {
  using base::CoreError;
  using base::ErrorKind;
  if (condition.addr > kMaxAddress) throw CoreError(ErrorKind::Config, "filter address must be 0..127");
  if (condition.ep > kMaxEndpoint) throw CoreError(ErrorKind::Config, "filter endpoint must be 0..15");
  auto bit = [](bool on, unsigned n) { return on ? uint32_t{1} << n : 0u; };
  return uint32_t{condition.addr} | uint32_t{condition.ep} << 7 | bit(condition.len_nz, 11) |
         bit(condition.addr_en, 16) | bit(condition.ep_en, 17) | bit(condition.len_en, 18) |
         bit(condition.enabled, 19);
}

}  // namespace zub::capture
