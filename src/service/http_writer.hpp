// Writes a Response as an HTTP/1.1 reply: status line, the fixed header lines, the extra
// headers in order, then the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "service/http_request.hpp"

namespace zub::service {

// "OK", "Not Found", ...; "Unknown" for a status without a phrase here.
std::string_view reason_phrase(uint16_t status) noexcept;

// The reply head up to and including its empty line.
std::string format_response_head(const Response& response);

// Sends the head, then the body, completely. Returns the first send error.
std::error_code write_response(int fd, const Response& response) noexcept;

}  // namespace zub::service
