// Who holds the other end of a loopback TCP connection, asked of the kernel directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zub::service {

// The user id that owns the peer's socket of the connected TCP socket `fd`, found by one
// NETLINK_SOCK_DIAG lookup of that exact connection (the peer's local address and port
// against ours). Only meaningful when the peer lives on this host (loopback).
// Empty when the connection cannot be found or the kernel refuses the query. Blocks briefly.
std::optional<uint32_t> peer_uid(int fd) noexcept;

// The client's side of the same lookup: the user id that owns the server's end of the connected
// TCP socket `fd`, which the kernel gives the listener's owner even before the server accepts
// it. While that end is still a half-open request (the kernel names no owner for one) it asks
// again, for at most `limit`. Empty when the connection cannot be found, the kernel refuses the
// query or the handshake does not complete in time. Blocks up to `limit`.
std::optional<uint32_t> server_uid(int fd, std::chrono::milliseconds limit) noexcept;

// Whether the peer's process still holds its end of the connected TCP socket `fd`, by the same
// lookup: false once it closed it (the kernel keeps the closed end a while, owned by no file)
// or the kernel no longer knows it; true for a peer that only shut its sending side. Empty
// when the kernel cannot be asked. Blocks briefly.
std::optional<bool> peer_holds_socket(int fd) noexcept;

}  // namespace zub::service
