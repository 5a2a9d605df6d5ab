// Transfer log of the simulated board.
#include "sim/sim_log.hpp"

#include <fcntl.h>  // open flags
#include <unistd.h>

#include <fmt/format.h>

namespace zub::sim {

SimLog::SimLog(std::optional<std::filesystem::path> path, bool keep_lines) : keep_lines_(keep_lines) {
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "sim: cannot open the transfer log %s\n", path->c_str());
    return;
  }
  file_ = ::fdopen(fd, "a");
  if (!file_) ::close(fd);
}

SimLog::~SimLog() {
  if (file_) std::fclose(file_);
}

void SimLog::write(uint64_t ms, std::string_view op, std::string_view serial, std::string_view fields,
                   std::string_view result) {
  std::string line = fmt::format("T={} {} {}", ms, op, serial.empty() ? "-" : serial);
  if (!fields.empty()) fmt::format_to(std::back_inserter(line), " {}", fields);
  fmt::format_to(std::back_inserter(line), " -> {}", result);
  if (file_) {
    // One write per line so that a reader never sees half a line.
    std::fprintf(file_, "%s\n", line.c_str());
    std::fflush(file_);
  }
  if (keep_lines_) lines_.push_back(std::move(line));
}

}  // namespace zub::sim
