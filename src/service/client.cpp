// One API request per connection: connect within a limit, send head and body, read to the end,
// then parse the reply as JSON before its status decides success or error.
#include "service/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>  // geteuid

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "service/peer_credentials.hpp"

namespace zub::service {

namespace {

using base::CoreError;
using base::ErrorKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFallbackMessage = "service request failed";
constexpr std::string_view kOwnerUnknownCause = "cannot tell whose process listens on the port";
constexpr std::string_view kKernelSilentCause =
    "cannot tell whose process listens on the port: the kernel does not answer socket-diagnostics "
    "(NETLINK_SOCK_DIAG) queries";
constexpr std::string_view kNotAcceptedCause = "the listener has not accepted the connection";
constexpr std::string_view kForeignListenerCause = "the port is held by another user's process";

CoreError unreachable(const ServiceEndpoint& endpoint, std::string_view cause) {
  return CoreError(ErrorKind::Busy, fmt::format("cannot reach service at {}: {}", endpoint.addr.to_string(), cause));
}

// A blocking socket connected to the endpoint by `deadline`, or the busy error. The connect
// itself runs non-blocking so that the deadline bounds it.
Socket connect_by(const ServiceEndpoint& endpoint, Clock::time_point deadline) {
  Socket socket(::socket(endpoint.addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) throw unreachable(endpoint, last_socket_error().message());
  if (::connect(socket.fd(), endpoint.addr.native(), endpoint.addr.native_length()) != 0) {
    if (errno != EINPROGRESS) throw unreachable(endpoint, last_socket_error().message());
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw unreachable(endpoint, "connection timed out");
      pollfd entry{socket.fd(), POLLOUT, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw unreachable(endpoint, last_socket_error().message());
      if (ready == 0) throw unreachable(endpoint, "connection timed out");
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      throw unreachable(endpoint, last_socket_error().message());
    }
    if (error != 0) throw unreachable(endpoint, std::error_code(error, std::system_category()).message());
  }
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw CoreError::io(last_socket_error());
  }
  return socket;
}

RequestOutcome failed(const CoreError& error, bool definite) { return {std::nullopt, error, definite}; }

// The token goes only to a listener of our own user: the state files of a service that died
// without removing them name a port that anyone on this host may take next. Asked of the
// kernel, like the service's own check of its clients; no answer is a refusal. Gives why
// nothing may be sent on `fd`, or nothing when the listener is ours.
std::optional<RequestOutcome> refuse_listener(const ServiceEndpoint& endpoint, int fd, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const SocketOwner owner = server_owner(fd, std::max(left, std::chrono::milliseconds(0)));
  if (!owner.uid) {
    switch (owner.unknown) {
      // A listener that has not taken the connection yet may only be slow.
      case OwnerUnknown::NotAccepted: return failed(unreachable(endpoint, kNotAcceptedCause), false);
      case OwnerUnknown::KernelSilent: return failed(unreachable(endpoint, kKernelSilentCause), true);
      case OwnerUnknown::NoSocket: break;
    }
    return failed(unreachable(endpoint, kOwnerUnknownCause), true);
  }
  if (*owner.uid != static_cast<uint32_t>(::geteuid())) {
    return failed(unreachable(endpoint, fmt::format("{} (uid {})", kForeignListenerCause, *owner.uid)), true);
  }
  return std::nullopt;
}

// Everything the peer sends until it closes. The receive limit applies to each wait.
std::string read_to_end(int fd) {
  std::string reply;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return reply;
    if (errno == EINTR) continue;
    // SO_RCVTIMEO expiry shows as EAGAIN; say what it means.
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw CoreError::io(std::make_error_code(std::errc::timed_out));
    throw CoreError::io(last_socket_error());
  }
}

// The second white-space separated token of the status line.
std::optional<uint16_t> status_of(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  size_t token_start = std::string_view::npos;
  while (pos < line.size() && tokens.size() < 2) {
    const size_t here = pos;
    const bool space = base::is_unicode_space(base::next_code_point(line, pos));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, here - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = here;
    }
  }
  if (tokens.size() < 2 && token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  if (tokens.size() < 2) return std::nullopt;
  return parse_port_text(tokens[1]);
}

}  // namespace

std::string format_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                           std::optional<std::string_view> body) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n",
                                 method, path, endpoint.addr.to_string(), endpoint.token);
  if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  head += "\r\n";
  if (body) head += *body;
  return head;
}

CoreError error_from_reply(uint16_t status, const nlohmann::json& reply) {
  std::string message(kFallbackMessage);
  if (reply.is_object()) {
    if (const auto it = reply.find("error"); it != reply.end() && it->is_string()) message = it->get<std::string>();
  }
  switch (status) {
    case 400: return CoreError(ErrorKind::Config, message);
    case 401:
    case 403: return CoreError(ErrorKind::Busy, fmt::format("service authorization failed: {}", message));
    case 404: return CoreError(ErrorKind::NotFound, message);
    case 409:
    case 503: return CoreError(ErrorKind::Busy, message);
    case 501: return CoreError(ErrorKind::Unsupported, message);
    case 504: return CoreError(ErrorKind::Timeout, message);
    default: return CoreError(ErrorKind::Usb, fmt::format("service error ({}): {}", status, message));
  }
}

namespace {

// A connection closed before any byte of a reply: the service ended (or was killed) while it
// had the request, and its log may say why.
CoreError closed_without_reply(const ServiceEndpoint& endpoint) {
  std::string message = fmt::format("the service at {} closed the connection without replying", endpoint.addr.to_string());
  if (!endpoint.log.empty()) message += fmt::format("; see {}", endpoint.log.string());
  return CoreError(ErrorKind::Busy, std::move(message));
}

// The JSON value of a reply below 400; throws the Protocol errors and the error reply's error,
// whose status it leaves in `error_status`.
nlohmann::json parse_reply(const std::string& reply, std::optional<uint16_t>& error_status) {
  // Headers are not examined and Content-Length is not trusted: the body is all that follows.
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) throw CoreError(ErrorKind::Protocol, "malformed HTTP response");
  const std::string_view head = std::string_view(reply).substr(0, head_end);
  if (!base::is_valid_utf8(head)) throw CoreError(ErrorKind::Protocol, "non-UTF-8 HTTP response");
  const auto status = status_of(head);
  if (!status) throw CoreError(ErrorKind::Protocol, "malformed HTTP status line");

  nlohmann::json value;
  try {
    value = json::parse(std::string_view(reply).substr(head_end + 4));
  } catch (const json::ParseError& error) {
    throw CoreError(ErrorKind::Protocol,
                    fmt::format("service returned non-JSON response (HTTP {}): {}", *status, error.what()));
  }
  if (*status < 400) return value;
  error_status = *status;
  throw error_from_reply(*status, value);
}

}  // namespace

RequestOutcome attempt_service_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                                       std::optional<std::string_view> body, std::chrono::milliseconds read_limit,
                                       std::chrono::milliseconds connect_limit) {
  const auto connect_deadline = Clock::now() + connect_limit;
  std::string reply;
  try {
    Socket socket = connect_by(endpoint, connect_deadline);
    if (auto refusal = refuse_listener(endpoint, socket.fd(), connect_deadline)) return std::move(*refusal);
    if (auto error = set_receive_timeout(socket.fd(), read_limit)) throw CoreError::io(error);
    if (auto error = set_send_timeout(socket.fd(), kSendLimit)) throw CoreError::io(error);
    const std::string request = format_request(endpoint, method, path, body);
    if (auto error = send_all(socket.fd(), request)) throw CoreError::io(error);
    reply = read_to_end(socket.fd());
  } catch (const CoreError& error) {
    return failed(error, false);
  }
  if (reply.empty()) return failed(closed_without_reply(endpoint), false);
  std::optional<uint16_t> status;
  try {
    return {parse_reply(reply, status), std::nullopt};
  } catch (const CoreError& error) {
    RequestOutcome outcome = failed(error, true);
    outcome.status = status;
    return outcome;
  }
}

nlohmann::json service_request(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                               std::optional<std::string_view> body, std::chrono::milliseconds read_limit,
                               std::chrono::milliseconds connect_limit) {
  RequestOutcome outcome = attempt_service_request(endpoint, method, path, body, read_limit, connect_limit);
  if (outcome.reply) return std::move(*outcome.reply);
  throw std::move(*outcome.error);
}

}  // namespace zub::service
