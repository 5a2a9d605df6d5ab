// JSON replies and request bodies.
#include "service/reply.hpp"

#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace zub::service {

Response json_response(const nlohmann::json& value) {
  Response response{200, kJsonContentType, {}, {}};
  try {
    // A write that throws still answers status 200, with "{}" as the body, so the caller cannot
    // tell the value was dropped.
    response.body = json::write(value);
  } catch (const std::exception&) {
    response.body = "{}";
  }
  return response;
}

Response ok_envelope(nlohmann::json value) {
  // An object is changed in place, so {"n":1} answers {"n":1,"ok":true} with any earlier "ok"
  // overwritten.
  if (value.is_object()) {
    value["ok"] = true;
    return json_response(value);
  }
  // Any other value is wrapped, so [1,2] answers {"ok":true,"result":[1,2]}.
  nlohmann::json envelope = nlohmann::json::object();
  envelope["ok"] = true;
  envelope["result"] = std::move(value);
  return json_response(envelope);
}

Response with_header(Response response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

Response api_error(uint16_t status, std::string_view code, std::string_view message) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["code"] = std::string(code);
  envelope["error"] = std::string(message);
  envelope["ok"] = false;
  Response response = json_response(envelope);
  // Set after json_response, which always gives 200.
  response.status = status;
  return response;
}

ErrorReply error_reply_for(base::ErrorKind kind) noexcept {
  using base::ErrorKind;
  switch (kind) {
    case ErrorKind::NotFound: return {404, "not_found"};
    case ErrorKind::Usb: return {500, "usb"};
    case ErrorKind::Timeout: return {504, "timeout"};
    case ErrorKind::Protocol: return {500, "protocol"};
    case ErrorKind::Version: return {400, "version"};
    case ErrorKind::Asset: return {500, "asset"};
    case ErrorKind::Config: return {400, "config"};
    case ErrorKind::Busy: return {409, "busy"};
    case ErrorKind::Unsupported: return {501, "unsupported"};
    case ErrorKind::Io: return {500, "io"};
  }
  // Reached only by a kind value outside the cases above, such as an integer cast to ErrorKind.
  return {500, "io"};
}

Response reply_from_result(nlohmann::json value) { return ok_envelope(std::move(value)); }

Response reply_from_result(const base::CoreError& error) {
  const ErrorReply reply = error_reply_for(error.kind());
  // For io errors message() already is the system's description of the error.
  return api_error(reply.status, reply.code, error.message());
}

JsonBody parse_json_body(std::string_view body) {
  // An empty body counts as an empty object rather than an error, so handlers with only optional
  // fields accept it.
  if (body.empty()) return {nlohmann::json::object(), {}};
  try {
    // {"a":1,"a":2} yields a = 2.
    return {json::parse(body, json::DuplicateKeys::KeepLast), {}};
  } catch (const json::ParseError& error) {
    // The fixed prefix keeps error non-empty even if what() is empty, so ok() reliably reports the
    // failure.
    return {nullptr, std::string("invalid JSON body: ") + error.what()};
  }
}

}  // namespace zub::service
