// Request guard: the peer owner check at accept and the Host check once the head is read.
#include "service/request_guard.hpp"

#include <unistd.h>  // geteuid

#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "service/reply.hpp"

namespace zub::service {

namespace {

bool valid_port(std::string_view text) noexcept {
  if (text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool host_allowed(std::string_view host) noexcept {
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    has_port = true;
  }
  if (has_port && !valid_port(port)) return false;
  return name == "127.0.0.1" || name == "[::1]" || base::iequals_ascii(name, "localhost");
}

std::optional<Response> refuse_peer(std::optional<uint32_t> peer_uid, uint32_t own_uid) {
  if (!peer_uid) return api_error(403, kForbiddenCode, kUnknownPeerMessage);
  // Root too: a root process may be forwarding another user's connection, and the dashboard
  // hands out the token.
  if (*peer_uid != own_uid) return api_error(403, kForbiddenCode, kForeignUserMessage);
  return std::nullopt;
}

std::optional<Response> refuse_request(const Request& request, uint32_t own_uid) {
  if (auto refusal = refuse_peer(request.peer_uid, own_uid)) return refusal;
  // Which of two would count is up to whoever reads them, so no one may pass with two.
  if (request.repeated_headers.contains("host")) return api_error(400, kBadRequestCode, kHostNotAllowedMessage);
  if (const auto host = request.headers.find("host"); host != request.headers.end() && !host_allowed(host->second)) {
    return api_error(403, kForbiddenCode, kHostNotAllowedMessage);
  }
  return std::nullopt;
}

PeerCheck guard_peers() { return guard_peers(static_cast<uint32_t>(::geteuid())); }

PeerCheck guard_peers(uint32_t own_uid) {
  return [own_uid](std::optional<uint32_t> peer_uid) { return refuse_peer(peer_uid, own_uid); };
}

Handler guard_requests(Handler inner) { return guard_requests(std::move(inner), static_cast<uint32_t>(::geteuid())); }

Handler guard_requests(Handler inner, uint32_t own_uid) {
  auto shared = std::make_shared<const Handler>(std::move(inner));
  return [shared, own_uid](const Request& request) -> Response {
    if (auto refusal = refuse_request(request, own_uid)) return std::move(*refusal);
    return (*shared)(request);
  };
}

}  // namespace zub::service
