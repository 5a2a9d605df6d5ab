// The owner of one file descriptor: it closes the descriptor when it goes, on every path out of
// the code that opened it.
#pragma once

#include <unistd.h>  // close

#include <cerrno>
#include <utility>

namespace zub::platform {

class UniqueFd {
 public:
  // Owns nothing.
  UniqueFd() = default;
  // Owns `fd`; a negative one is nothing. Where the open failed, errno is left as it set it.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Lets go of the descriptor without closing it: the caller owns it now.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor owned so far (errno kept) and owns `fd` instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }
  // Closes the descriptor now: 0, or the errno of a close that reported an error (a file
  // system may report a failed write-back only here). EINTR counts as closed: Linux has
  // released the descriptor by then, and a second close could close another thread's file.
  int close() noexcept {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

 private:
  int fd_ = -1;
};

}  // namespace zub::platform
