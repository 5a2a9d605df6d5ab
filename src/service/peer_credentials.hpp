// Who holds the other end of a loopback TCP connection, asked of the kernel directly.
#pragma once

#include <cstdint>
#include <optional>

namespace zub::service {

// The user id that owns the peer's socket of the connected TCP socket `fd`, found by one
// NETLINK_SOCK_DIAG lookup of that exact connection (the peer's local address and port
// against ours). Only meaningful when the peer lives on this host (loopback).
// Empty when the connection cannot be found or the kernel refuses the query. Blocks briefly.
std::optional<uint32_t> peer_uid(int fd) noexcept;

// Whether the peer's process still holds its end of the connected TCP socket `fd`, by the same
// lookup: false once it closed it (the kernel keeps the closed end a while, owned by no file)
// or the kernel no longer knows it; true for a peer that only shut its sending side. Empty
// when the kernel cannot be asked. Blocks briefly.
std::optional<bool> peer_holds_socket(int fd) noexcept;

}  // namespace zub::service
