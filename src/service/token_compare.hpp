// Constant-time comparison of a presented service token with the real one.
#pragma once

#include <string_view>

namespace zub::service {

// True when `candidate` equals `token` byte for byte. A candidate of another length is refused
// without looking at its content; for the right length every byte is compared, so the time
// taken does not depend on where the first difference is.
bool token_equals(std::string_view candidate, std::string_view token) noexcept;

}  // namespace zub::service
