// The API's JSON replies: the success and error envelopes, the mapping of CoreError kinds to
// status and code, and the decoding of a JSON request body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"
#include "service/http_request.hpp"

namespace zub::service {

// Codes that replies carry besides the error kinds' own.
inline constexpr std::string_view kBadRequestCode = "bad_request";
inline constexpr std::string_view kUnauthorizedCode = "unauthorized";
inline constexpr std::string_view kNotFoundCode = "not_found";
inline constexpr std::string_view kForbiddenCode = "forbidden";

// Status 200, JSON content type, no extra headers, the value's compact JSON text as body
// ("{}" should the value not be writable).
Response json_response(const nlohmann::json& value);

// An object gets "ok": true (replacing any "ok"); any other value becomes {"ok":true,"result":value}.
Response ok_envelope(nlohmann::json value);

// The same reply with (name, value) appended to its extra headers.
Response with_header(Response response, std::string name, std::string value);

// {"code":code,"error":message,"ok":false} with the given status.
Response api_error(uint16_t status, std::string_view code, std::string_view message);

// The status and code an error kind is answered with.
struct ErrorReply {
  uint16_t status;
  std::string_view code;
};
ErrorReply error_reply_for(base::ErrorKind kind) noexcept;

// A successful outcome through ok_envelope, an error through api_error with its kind's status
// and code and its bare message (never the display text with the kind's prefix).
Response reply_from_result(nlohmann::json value);
Response reply_from_result(const base::CoreError& error);

// A request body read as one JSON document.
struct JsonBody {
  nlohmann::json value;  // meaningful when ok()
  std::string error;     // "invalid JSON body: {reader's message} at line {} column {}"
  bool ok() const noexcept { return error.empty(); }
};

// Zero bytes give an empty object; otherwise the whole body must be one JSON document,
// optionally surrounded by white space. A key repeated in an object keeps its last value.
// A failure is answered by the caller with api_error(400, kBadRequestCode, body.error).
JsonBody parse_json_body(std::string_view body);

}  // namespace zub::service
