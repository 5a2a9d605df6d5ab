// Which user owns the other end of a loopback TCP connection, asked of the kernel directly.
#pragma once

#include <cstdint>
#include <optional>

namespace zub::service {

// The user id that owns the peer's socket of the connected TCP socket `fd`, found by one
// NETLINK_SOCK_DIAG lookup of that exact connection (the peer's local address and port
// against ours). Only meaningful when the peer lives on this host (loopback).
// Empty when the connection cannot be found or the kernel refuses the query. Blocks briefly.
std::optional<uint32_t> peer_uid(int fd) noexcept;

}  // namespace zub::service
