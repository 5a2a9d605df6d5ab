// The command line's side of the API: one request per connection to the service, the reply's
// JSON back, or the CoreError that mirrors the service's error mapping.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "service/endpoint.hpp"

namespace zub::service {

inline constexpr std::chrono::milliseconds kConnectLimit{2'000};
inline constexpr std::chrono::milliseconds kSendLimit{30'000};

// Sends `method` `path` (query included, as given) with the endpoint's token and `body` (JSON
// text, when given), reads the reply until the service closes, and returns the reply's JSON
// value for a status below 400 ("ok" not examined). Nothing is sent unless the listening end
// belongs to this process's user. Blocks the calling thread: up to `connect_limit` to connect
// and learn the listener's owner, then up to `read_limit` per wait for reply bytes.
// Throws CoreError:
//   Busy "cannot reach service at {}: {}" when the connection cannot be made in time, when the
//     listener is another user's ("the port is held by another user's process (uid {})"), when
//     its owner cannot be told ("cannot tell whose process listens on the port", followed by
//     ": the kernel does not answer socket-diagnostics (NETLINK_SOCK_DIAG) queries" when that is
//     why), or when it has not accepted the connection by the connect limit ("the listener has
//     not accepted the connection");
//   Busy "the service at {} closed the connection without replying" (and "; see {log}" when the
//     endpoint names its log) when the connection ends before any byte of a reply;
//   Io for failures while setting time limits, sending or receiving (read expiry included);
//   Protocol "malformed HTTP response", "non-UTF-8 HTTP response", "malformed HTTP status line",
//     "service returned non-JSON response (HTTP {}): {}" (checked before the status);
//   for status 400 and up the kind and message of the service's error (see client.cpp).
// Requires: read_limit > 0.
nlohmann::json service_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                               std::optional<std::string_view> body, std::chrono::milliseconds read_limit,
                               std::chrono::milliseconds connect_limit = kConnectLimit);

// What one request came to, for a caller that weighs a failure instead of passing it on.
struct RequestOutcome {
  std::optional<nlohmann::json> reply;   // the reply of a status below 400
  std::optional<base::CoreError> error;  // otherwise the error service_request throws
  // The endpoint gave a definite answer: an error reply, a reply that is not HTTP and JSON, or
  // a listener this process must not talk to (another user's, or one whose owner cannot be
  // told). Otherwise nothing answered in time: nothing listens, or a slow, stopping or dying
  // service.
  bool definite = false;
  std::optional<uint16_t> status = std::nullopt;  // the HTTP status of an error reply
};

// service_request's exchange, its failure returned instead of thrown. Throws only
// std::bad_alloc.
RequestOutcome attempt_service_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body, std::chrono::milliseconds read_limit,
                                       std::chrono::milliseconds connect_limit = kConnectLimit);

// The request bytes service_request sends (exposed for tests of the exact head).
std::string format_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                           std::optional<std::string_view> body);

// The CoreError for an error reply of `status` (400 and up) whose body is `reply`.
base::CoreError error_from_reply(uint16_t status, const nlohmann::json& reply);

}  // namespace zub::service
