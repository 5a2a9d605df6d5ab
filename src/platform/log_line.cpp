// One write per line to standard error.
#include "platform/log_line.hpp"

#include <cstdio>
#include <string>

namespace zub::platform {

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zub::platform
