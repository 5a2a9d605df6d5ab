// HTTP/1.1 reply writer.
#include "service/http_writer.hpp"

#include <fmt/format.h>

#include "service/socket.hpp"

namespace zub::service {

// A fixed switch maps each listed status to its phrase; any other, such as 302, gets "Unknown", so
// its status line reads "HTTP/1.1 302 Unknown".
std::string_view reason_phrase(uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

std::string format_response_head(const Response& response) {
  std::string head;
  head.reserve(160 + response.content_type.size());
  // Content-Length is taken from body.size() here, so the body sent later must be this same
  // string, unchanged.
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {} {}\r\n"
                 "Content-Type: {}\r\n"
                 "Content-Length: {}\r\n"
                 "Connection: close\r\n"
                 "Cache-Control: no-store\r\n"
                 "X-Content-Type-Options: nosniff\r\n",
                 response.status, reason_phrase(response.status), response.content_type, response.body.size());
  // Extra headers follow the fixed lines in the given order, so a handler cannot replace
  // Content-Type or Content-Length; naming one again only adds a second line.
  for (const auto& [name, value] : response.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // The empty line ends the head; send_all sends the body after it.
  head.append("\r\n");
  return head;
}

std::error_code write_response(int fd, const Response& response) noexcept {
  // Only an allocation failure while building the head is turned into an error code; send errors
  // come back from send_all.
  try {
    const std::string head = format_response_head(response);
    return send_all(fd, head, response.body);
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace zub::service
