// Preloaded into a service process as a disk that stops answering: while the file that
// ZUB_STUCK_DISK names exists, a write into a cache segment that is still empty creates that
// name plus ".blocked" and blocks until the file is gone. The cache writer therefore stops
// where it starts a segment and leaves that segment on disk empty; removing the file lets it
// go on.
//
// The writer's one write(2) per chunk is what is caught. The real write is the system call
// itself, so the library needs neither dlsym nor the sanitizer's own interceptor.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // snprintf
#include <cstdlib>
#include <string_view>

#include "marker_files.hpp"

namespace {

bool is_empty_segment(int fd) {
  char link[64];
  char target[4096];
  const int length = std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (length <= 0) return false;
  const ssize_t size = ::readlink(link, target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target) return false;
  const std::string_view path(target, static_cast<size_t>(size));
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with("seg-") || !name.ends_with(".zub")) return false;
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size == 0;
}

void wait_while_stuck(int fd) {
  const char* marker = std::getenv("ZUB_STUCK_DISK");
  if (marker == nullptr || *marker == '\0' || !zub::preload::exists(marker) || !is_empty_segment(fd)) return;
  zub::preload::leave_notice(marker, ".blocked");
  zub::preload::wait_while_exists(marker);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const int saved = errno;
  wait_while_stuck(fd);
  errno = saved;
  return ::syscall(SYS_write, fd, data, size);
}
