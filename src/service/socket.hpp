// Owned socket descriptors and the few socket calls the HTTP server makes, errors as error_code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <netinet/in.h>  // sockaddr_in, sockaddr_in6
#include <sys/socket.h>  // sockaddr_storage

namespace zub::service {

// An IPv4 or IPv6 address and port, e.g. 127.0.0.1:9231 or [::1]:9231.
class SocketAddress {
 public:
  SocketAddress() = default;
  // Throws CoreError (Config) when `ip` is not a numeric IPv4 or IPv6 address.
  SocketAddress(std::string_view ip, uint16_t port);
  static SocketAddress loopback(uint16_t port) { return SocketAddress("127.0.0.1", port); }
  static SocketAddress from_native(const sockaddr_storage& native, socklen_t length);

  int family() const noexcept { return storage_.ss_family; }
  uint16_t port() const noexcept;
  const sockaddr* native() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_length() const noexcept { return length_; }
  // "127.0.0.1:9231", "[::1]:9231".
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// Closes its descriptor when it goes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The calling thread's errno as an error_code.
std::error_code last_socket_error() noexcept;

// SO_RCVTIMEO / SO_SNDTIMEO; zero means no limit.
std::error_code set_receive_timeout(int fd, std::chrono::milliseconds limit) noexcept;
std::error_code set_send_timeout(int fd, std::chrono::milliseconds limit) noexcept;

// Sends every byte of the pieces in order (one gathered send where the kernel takes it all),
// without SIGPIPE. A send that takes no bytes is a failure.
std::error_code send_all(int fd, std::string_view first, std::string_view second = {}) noexcept;

// Reads and discards what the peer still sends until it closes, `limit` passes or `max_bytes`
// were read, whichever comes first. Errors end the drain quietly.
void drain_input(int fd, std::chrono::milliseconds limit, size_t max_bytes) noexcept;

}  // namespace zub::service
