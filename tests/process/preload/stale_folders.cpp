// Preloaded into a service as its data directory on NFS, where a folder another client removed
// answers ESTALE instead of showing a link count of 0: the fstat of a removed folder's
// descriptor fails with ESTALE; or, with ZUB_STALE_FOLDERS=cached, it shows the folder as it was
// (attributes the client still has cached) while openat and mkdirat relative to it fail with
// ESTALE.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool attributes_cached() {
  const char* how = std::getenv("ZUB_STALE_FOLDERS");
  return how != nullptr && std::strcmp(how, "cached") == 0;
}

bool removed_folder(int fd) {
  struct stat info {};
  return fd >= 0 && ::syscall(SYS_fstat, fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink == 0;
}

int stale_fstat(int fd, struct stat* info) {
  if (!removed_folder(fd)) return static_cast<int>(::syscall(SYS_fstat, fd, info));
  if (attributes_cached()) {
    const int result = static_cast<int>(::syscall(SYS_fstat, fd, info));
    info->st_nlink = 2;
    return result;
  }
  errno = ESTALE;
  return -1;
}

int stale_openat(int dir, const char* path, int flags, va_list rest) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
  if (attributes_cached() && removed_folder(dir)) {
    errno = ESTALE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

extern "C" int fstat(int fd, struct stat* info) { return stale_fstat(fd, info); }
extern "C" int fstat64(int fd, struct stat64* info) { return stale_fstat(fd, reinterpret_cast<struct stat*>(info)); }

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  if (attributes_cached() && removed_folder(dir)) {
    errno = ESTALE;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode));
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = stale_openat(dir, path, flags, rest);
  va_end(rest);
  return fd;
}

extern "C" int openat64(int dir, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = stale_openat(dir, path, flags, rest);
  va_end(rest);
  return fd;
}
