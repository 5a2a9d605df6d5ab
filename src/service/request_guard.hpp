// Checks applied to every request before the router sees it: the connection must come from
// this user (or root), and a Host header must name the loopback host, so that a web page
// cannot reach the service through DNS rebinding.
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

// The 403 reply for a request that must not reach the router, or nothing when it may.
// A peer whose owner is unknown is refused too (kUnknownPeerMessage): the check never fails open.
std::optional<Response> refuse_request(const Request& request, uint32_t own_uid);

// Wraps `inner` so that refuse_request runs first, with the service's effective user id.
Handler guard_requests(Handler inner);
Handler guard_requests(Handler inner, uint32_t own_uid);

}  // namespace zub::service
