// One parsed HTTP request and one reply: what the server hands the handler and writes back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zub::service {

struct Request {
  std::string method;  // ASCII upper case ("get" arrives as "GET")
  std::string path;    // the target before its first "?", percent-decoded
  std::unordered_map<std::string, std::string> query;    // decoded keys and values; a repeated key keeps its last value
  std::unordered_map<std::string, std::string> headers;  // ASCII lower-case names, trimmed values; last one wins
  std::unordered_set<std::string> repeated_headers;  // the names that came more than once
  std::string body;    // raw bytes, possibly empty, never decoded
  // Owner of the peer's socket as the kernel reports it; empty when it could not be found
  // (or the request did not come over a socket).
  std::optional<uint32_t> peer_uid;
  // True once the client has hung up (closed its end of the connection, or it was reset or
  // failed), so a long handler may give up; a client that only shut its sending side still
  // waits for its reply and is not gone. Never blocks (beyond a brief kernel lookup once the
  // client's data has ended). Empty when the request did not come over a socket. Call it only
  // while the handler runs: the connection goes with its return.
  std::function<bool()> client_gone;
};

struct Response {
  uint16_t status = 200;
  std::string content_type;
  // Written after the fixed header lines, in this order, unchecked.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes; its length becomes Content-Length
  // Given the body once it has been sent, so that its memory can serve a later reply.
  std::function<void(std::string)> reclaim_body = nullptr;
};

// The one request handler of a server. It is shared by every connection thread and called
// concurrently, so it must be thread-safe. An exception escaping it is answered 500.
// Connection threads may outlive the server and the scope that started it, so the handler owns
// what it reaches (by value or shared_ptr), never a reference into a stack frame.
using Handler = std::function<Response(const Request&)>;

// Looks at a connection right after it was accepted, before any byte of it is read, given the
// owner of the peer's socket (empty when it cannot be found). A reply refuses the connection: it
// is sent and the connection closed without the request being read. Shared and called
// concurrently like the handler, with the same ownership rule; an exception is answered 500.
using PeerCheck = std::function<std::optional<Response>(std::optional<uint32_t> peer_uid)>;

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// A plain-text reply: the given status, text content type, no extra headers, `message` as body.
inline Response text_response(uint16_t status, std::string message) {
  return Response{status, kTextContentType, {}, std::move(message)};
}

}  // namespace zub::service
