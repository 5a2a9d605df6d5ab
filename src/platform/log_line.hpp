// One line to standard error, which is the service's log once the service has redirected it.
#pragma once

#include <string_view>

namespace zub::platform {

// Writes `line` and a newline in one write, so lines from several threads do not interleave,
// and flushes.
void log_line(std::string_view line);

}  // namespace zub::platform
