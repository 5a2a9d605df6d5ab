// Preloaded into the command line and its service as a data directory on NFS, whose client
// emulates flock with byte-range locks: an exclusive lock on a file not open for writing fails
// with EBADF. With ZUB_LOCKS_REFUSED set, every flock fails with ENOLCK, as on a mount whose
// lock service does not answer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int flock(int fd, int operation) {
  const char* refused = std::getenv("ZUB_LOCKS_REFUSED");
  if (refused != nullptr && *refused != '\0') {
    errno = ENOLCK;
    return -1;
  }
  if ((operation & LOCK_EX) != 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}
