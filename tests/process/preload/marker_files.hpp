// The marker files through which a test steers a preloaded seam: only system calls, nothing
// that could call back into what the seam replaces.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace zub::preload {

// A test that died leaves no service held for longer than this.
inline constexpr int kLongestHoldSeconds = 120;

inline bool exists(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

// Creates `path` plus `suffix`, empty: the notice that the seam holds the process now.
inline void leave_notice(const char* path, const char* suffix) {
  const std::string notice = std::string(path) + suffix;
  const int fd = ::open(notice.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Returns once `path` is gone, or after kLongestHoldSeconds.
inline void wait_while_exists(const char* path) {
  const timespec pause{0, 10'000'000};
  for (int i = 0; i < kLongestHoldSeconds * 100 && exists(path); ++i) ::nanosleep(&pause, nullptr);
}

}  // namespace zub::preload
