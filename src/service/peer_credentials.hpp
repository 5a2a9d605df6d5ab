// Who holds the other end of a loopback TCP connection, asked of the kernel directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace zub::service {

// Why the owner of a socket could not be told.
enum class OwnerUnknown {
  NoSocket,      // the kernel knows no such connection, or `fd` is not connected, or the
                 // kernel's answer is about another socket
  KernelSilent,  // the kernel refused the socket-diagnostics query or did not answer it
  NotAccepted,   // the server's side had no socket of its own for the connection in time
};

struct SocketOwner {
  std::optional<uint32_t> uid;
  OwnerUnknown unknown = OwnerUnknown::NoSocket;  // why, when uid is empty
};

// The user id that owns the peer's socket of the connected TCP socket `fd`, found by one
// NETLINK_SOCK_DIAG lookup of that exact connection (the peer's local address and port
// against ours). Only meaningful when the peer lives on this host (loopback). Blocks briefly.
SocketOwner peer_owner(int fd) noexcept;
// peer_owner's uid alone.
std::optional<uint32_t> peer_uid(int fd) noexcept;

// The client's side of the same lookup: the user id that owns the server's end of the connected
// TCP socket `fd`, which the kernel gives the listener's owner even before the server accepts
// it. While that end is still a half-open request (the kernel names no owner for one) or not
// there yet (a SYN-cookie connection) it asks again, for at most `limit`, and then gives
// NotAccepted. Blocks up to `limit`.
SocketOwner server_owner(int fd, std::chrono::milliseconds limit) noexcept;

// One look at the server's end of a connection, as server_owner takes them (exposed for tests).
enum class ServerEnd {
  Owned,         // a socket of the listener's owner, `uid`
  Pending,       // a half-open request, or no socket yet: ask again
  KernelSilent,  // the kernel did not answer
  NotConnected,  // nothing to look up, or the kernel answered about another socket
};
struct ServerLook {
  ServerEnd end = ServerEnd::KernelSilent;
  uint32_t uid = 0;
};

// Takes `look` every millisecond while it says Pending, for at most `limit`; NotAccepted then.
SocketOwner await_server_owner(const std::function<ServerLook()>& look, std::chrono::milliseconds limit) noexcept;

// Whether the peer's process still holds its end of the connected TCP socket `fd`, by the same
// lookup: false once it closed it (the kernel keeps the closed end a while, owned by no file)
// or the kernel no longer knows it; true for a peer that only shut its sending side. Empty
// when the kernel cannot be asked. Blocks briefly.
std::optional<bool> peer_holds_socket(int fd) noexcept;

}  // namespace zub::service
