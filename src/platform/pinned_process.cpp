// pidfd_open, /proc/PID/status and pidfd_send_signal.
#include "platform/pinned_process.hpp"

#include <signal.h>
#include <sys/syscall.h>  // SYS_pidfd_open, SYS_pidfd_send_signal
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zub::platform {

namespace {

// Straight system calls: the wrappers of this C library's <sys/pidfd.h> are not declared for C++.
int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool signal_through(int pidfd, int signal_number) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U) == 0;
}

}  // namespace

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  const int fd = open_pidfd(pid);
  if (fd < 0) return std::nullopt;
  return PinnedProcess(pid, fd);
}

std::optional<uid_t> PinnedProcess::effective_uid() const noexcept {
  try {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      // Real, effective, saved and file system user ids.
      std::istringstream ids(line.substr(4));
      uid_t real = 0;
      uid_t effective = 0;
      if (ids >> real >> effective) return effective;
      return std::nullopt;
    }
  } catch (const std::exception&) {
    // Out of memory: nothing could be told.
  }
  return std::nullopt;
}

bool PinnedProcess::alive() const noexcept { return signal_through(fd_, 0); }

bool PinnedProcess::send_stop_signal() const noexcept { return signal_through(fd_, SIGTERM); }

PinnedProcess::~PinnedProcess() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zub::platform
