// The error every failed filter compilation raises: a config error whose message names the
// column of the trimmed text where compilation stopped.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "base/core_error.hpp"

namespace zub::filter {

// "filter error at column {column}: {message}"; columns are 0-based byte offsets.
inline base::CoreError filter_error(size_t column, std::string_view message) {
  return base::CoreError(base::ErrorKind::Config,
                         fmt::format("filter error at column {}: {}", column, message));
}

}  // namespace zub::filter
