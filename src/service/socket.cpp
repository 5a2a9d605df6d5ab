// Socket descriptors and calls.
#include "service/socket.hpp"

#include <arpa/inet.h>  // inet_pton, inet_ntop
#include <poll.h>
#include <sys/uio.h>    // iovec
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/core_error.hpp"

namespace zub::service {

namespace {

// Splits the limit into whole seconds and leftover microseconds for timeval. For example, 2500 ms
// gives tv_sec 2 and tv_usec 500000. A zero limit gives an all-zero timeval. Failure returns errno
// as an error_code.
std::error_code set_timeout(int fd, int option, std::chrono::milliseconds limit) noexcept {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_socket_error();
  return {};
}

}  // namespace

// Tries IPv4 first, then IPv6. Each branch sets the family and the port in network byte order, and
// sets length_ to that family's struct size so native_length() matches what the system calls
// expect.
SocketAddress::SocketAddress(std::string_view ip, uint16_t port) {
  const std::string text(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length_ = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length_ = sizeof(sockaddr_in6);
  } else {
    throw base::CoreError(base::ErrorKind::Config, fmt::format("invalid IP address: {}", text));
  }
}

// Copies the storage and length exactly as given and does not check them against the family.
SocketAddress SocketAddress::from_native(const sockaddr_storage& native, socklen_t length) {
  SocketAddress address;
  address.storage_ = native;
  address.length_ = length;
  return address;
}

// Any family other than these two gives 0, and so does a default-constructed address, whose zeroed
// storage has family 0.
uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
    // IPv6 text is bracketed so the port's colon stays distinct from the address's own colons: ::1
    // with port 9231 gives "[::1]:9231".
    return fmt::format("[{}]:{}", text, port());
  }
  return "unknown address";
}

// The self-move check matters: without it, reset() would close the descriptor and release() would
// then hand back -1, losing it.
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// After this the caller owns the descriptor, and this object will not close it.
int Socket::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Socket::reset() noexcept {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code last_socket_error() noexcept { return std::error_code(errno, std::system_category()); }

std::error_code set_receive_timeout(int fd, std::chrono::milliseconds limit) noexcept {
  return set_timeout(fd, SO_RCVTIMEO, limit);
}

std::error_code set_send_timeout(int fd, std::chrono::milliseconds limit) noexcept {
  return set_timeout(fd, SO_SNDTIMEO, limit);
}

std::error_code send_all(int fd, std::string_view first, std::string_view second) noexcept {
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()}};
  // Skips an empty first piece so the iovec handed to sendmsg starts at data.
  size_t index = pieces[0].iov_len == 0 ? 1 : 0;
  while (index < 2) {
    if (pieces[index].iov_len == 0) {
      ++index;
      continue;
    }
    msghdr message{};
    message.msg_iov = &pieces[index];
    // Counts only the pieces from index on, so a partial send resumes with whatever is still left.
    message.msg_iovlen = 2 - index;
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return last_socket_error();
    }
    // Treating a zero-byte send as an aborted connection keeps the loop from spinning forever.
    if (sent == 0) return std::make_error_code(std::errc::connection_aborted);
    size_t left = static_cast<size_t>(sent);
    // Drops the pieces the send fully covered and then trims the next one. For example, with
    // pieces of 10 and 5 bytes and 12 sent, the first piece is dropped with 2 left over, and the
    // second piece moves ahead by 2 to 3 bytes.
    while (index < 2 && left >= pieces[index].iov_len) {
      left -= pieces[index].iov_len;
      pieces[index].iov_len = 0;
      ++index;
    }
    if (index < 2) {
      pieces[index].iov_base = static_cast<char*>(pieces[index].iov_base) + left;
      pieces[index].iov_len -= left;
    }
  }
  return {};
}

void drain_input(int fd, std::chrono::milliseconds limit, size_t max_bytes) noexcept {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so every poll shares the one limit instead of each getting it
  // anew.
  const auto deadline = Clock::now() + limit;
  char buffer[16384];
  size_t drained = 0;
  while (drained < max_bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Counts in whole milliseconds, so less than 1 ms left ends the drain.
    if (left.count() <= 0) return;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout (0) or any other poll error ends the drain.
    if (ready <= 0) return;
    // MSG_DONTWAIT stops recv from blocking when readiness reported by poll is gone by the time it
    // reads; EAGAIN then goes back to poll.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A return of 0 means the peer closed its side.
    if (got <= 0) return;
    // The limit is checked before each recv, so the total read can pass max_bytes by less than one
    // buffer.
    drained += static_cast<size_t>(got);
  }
}

}  // namespace zub::service
