// Another process held by a pidfd: what is asked of it and the signal it is sent reach that
// process, never a later one that the system gave its pid.
#pragma once

#include <sys/types.h>  // pid_t, uid_t

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zub::platform {

class PinnedProcess {
 public:
  // Pins process `pid` (pidfd_open); nullopt when there is no such process or it cannot be
  // pinned.
  static std::optional<PinnedProcess> pin(pid_t pid) noexcept;

  pid_t pid() const noexcept { return pid_; }
  // Its effective user id as /proc/PID/status shows it; nullopt when that cannot be read. What
  // /proc says about PID is about this process only while alive() holds afterwards.
  std::optional<uid_t> effective_uid() const noexcept;
  // How long it has run, from its start time in /proc/PID/stat; nullopt when that cannot be
  // read. Like effective_uid(), about this process only while alive() holds afterwards.
  std::optional<std::chrono::milliseconds> age() const noexcept;
  // The executable it runs (/proc/PID/exe), also when that file was replaced or removed since it
  // started (an upgrade): the path it was started from, the kernel's " (deleted)" dropped.
  // nullopt when that cannot be read. Like effective_uid(), about this process only while
  // alive() holds afterwards.
  std::optional<std::filesystem::path> executable() const noexcept;
  // Its arguments, the program's name first (/proc/PID/cmdline); nullopt when they cannot be
  // read. The same holds.
  std::optional<std::vector<std::string>> arguments() const noexcept;
  // Its name as the kernel keeps it (/proc/PID/comm, at most 15 characters); empty when that
  // cannot be read.
  std::string name() const noexcept;
  // Whether the pinned process has not ended yet (it may be a zombie, which keeps its pid).
  bool alive() const noexcept;
  // SIGTERM, which the service takes for a stop request, through the pidfd: false when the
  // process has ended or is not ours to signal.
  bool send_stop_signal() const noexcept;

  PinnedProcess(PinnedProcess&&) noexcept = default;
  PinnedProcess& operator=(PinnedProcess&&) = delete;

 private:
  PinnedProcess(pid_t pid, UniqueFd fd) noexcept : pid_(pid), fd_(std::move(fd)) {}

  pid_t pid_;
  UniqueFd fd_;
};

}  // namespace zub::platform
