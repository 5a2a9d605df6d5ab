// Checks applied before the router sees a request: the connection must come from this user,
// checked as soon as it is accepted, and a Host header must name the loopback host, so
// that a web page cannot reach the service through DNS rebinding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/http_request.hpp"

namespace zub::service {

inline constexpr std::string_view kForeignUserMessage = "connection from another user";
inline constexpr std::string_view kHostNotAllowedMessage = "host not allowed";
inline constexpr std::string_view kUnknownPeerMessage = "cannot tell which user the connection comes from";

// True for a Host value whose host part is 127.0.0.1, localhost (any letter case) or [::1],
// with or without a port (decimal, possibly empty).
bool host_allowed(std::string_view host) noexcept;

// The 403 reply for a connection whose peer is not `own_uid` (root included, unless `own_uid` is
// root), or nothing when it may go on. A peer whose owner is unknown is refused too
// (kUnknownPeerMessage): it never fails open.
std::optional<Response> refuse_peer(std::optional<uint32_t> peer_uid, uint32_t own_uid);

// The reply for a request that must not reach the router, or nothing when it may: the peer
// check above, then the Host check (400 for more than one Host header, 403 for a Host that is
// not allowed), both with kHostNotAllowedMessage.
std::optional<Response> refuse_request(const Request& request, uint32_t own_uid);

// The check http_serve runs right after accept, before it reads the request: refuse_peer with
// the service's effective user id (or `own_uid`).
PeerCheck guard_peers();
PeerCheck guard_peers(uint32_t own_uid);

// Wraps `inner` so that refuse_request runs first, with the service's effective user id (or
// `own_uid`). The server's peer check has already turned foreign users away before their
// request was read; the peer is looked at here once more so that a handler served without that
// check still fails closed.
Handler guard_requests(Handler inner);
Handler guard_requests(Handler inner, uint32_t own_uid);

}  // namespace zub::service
