// pidfd_open, /proc/PID (status, stat, exe, cmdline, comm) and pidfd_send_signal.
#include "platform/pinned_process.hpp"

#include <signal.h>
#include <sys/syscall.h>  // SYS_pidfd_open, SYS_pidfd_send_signal
#include <time.h>  // clock_gettime
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zub::platform {

namespace {

// Straight system calls: the wrappers of this C library's <sys/pidfd.h> are not declared for C++.
int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

bool signal_through(int pidfd, int signal_number) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U) == 0;
}

// What the kernel adds to the name of an executable that was removed or replaced.
constexpr std::string_view kRemovedMark = " (deleted)";

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<PinnedProcess> PinnedProcess::pin(pid_t pid) noexcept {
  if (pid <= 0) return std::nullopt;
  UniqueFd fd(open_pidfd(pid));
  if (!fd) return std::nullopt;
  return PinnedProcess(pid, std::move(fd));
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

std::optional<std::chrono::milliseconds> PinnedProcess::age() const noexcept {
  try {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses itself: the fields
    // after its last ')' start with the third, the state; the start time is the 22nd.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    for (int index = 3; index < 22 && fields >> field; ++index) {
    }
    unsigned long long start_ticks = 0;
    if (!(fields >> start_ticks)) return std::nullopt;
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    timespec now {};
    if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
    const auto since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    const auto started = std::chrono::milliseconds(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_boot) - started;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> PinnedProcess::executable() const noexcept {
  try {
    std::error_code error;
    std::string path = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error).string();
    if (error || path.empty()) return std::nullopt;
    if (path.ends_with(kRemovedMark)) path.resize(path.size() - kRemovedMark.size());
    return std::filesystem::path(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> PinnedProcess::arguments() const noexcept {
  try {
    const std::string text = proc_file(pid_, "cmdline");
    if (text.empty()) return std::nullopt;  // a zombie, or a kernel thread
    std::vector<std::string> arguments;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\0', at), text.size());
      arguments.emplace_back(text, at, end - at);
      at = end + 1;
    }
    return arguments;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string PinnedProcess::name() const noexcept {
  try {
    std::string text = proc_file(pid_, "comm");
    if (text.ends_with('\n')) text.pop_back();
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

bool PinnedProcess::alive() const noexcept { return signal_through(fd_.get(), 0); }

bool PinnedProcess::send_stop_signal() const noexcept { return signal_through(fd_.get(), SIGTERM); }

}  // namespace zub::platform
