// Shared reading of API request bodies: JSON text to a typed request, or the 400 reply the
// router sends back instead of calling the operation.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/decode.hpp"
#include "service/http_request.hpp"

namespace zub::api {

// A decoded request, or the complete reply that refuses it.
template <typename T>
class BodyResult {
 public:
  // Implicit both ways, so a parser returns either.
  BodyResult(T value) : outcome_(std::move(value)) {}
  BodyResult(service::Response refusal) : outcome_(std::move(refusal)) {}

  bool ok() const noexcept { return std::holds_alternative<T>(outcome_); }
  // Requires: ok().
  const T& value() const& { return std::get<T>(outcome_); }
  T&& value() && { return std::get<T>(std::move(outcome_)); }
  // Requires: !ok().
  const service::Response& refusal() const& { return std::get<service::Response>(outcome_); }
  service::Response&& refusal() && { return std::get<service::Response>(std::move(outcome_)); }

 private:
  std::variant<T, service::Response> outcome_;
};

// 400 "bad_request" with `message` as the error text.
service::Response bad_request(std::string_view message);

// The body as one JSON value (zero bytes are {}, a repeated key keeps its last value), or the
// 400 reply "invalid JSON body: {}".
BodyResult<nlohmann::json> read_json_body(std::string_view body);

// The body read by `read` (a callable from a JSON value that throws json::DecodeError, such as
// a json::Record): the request, or 400 "invalid JSON body: {}" / "invalid body: {}". Nothing of
// a partly read request survives a failure.
template <typename T, typename Read>
BodyResult<T> decode_body(std::string_view body, const Read& read) {
  BodyResult<nlohmann::json> parsed = read_json_body(body);
  if (!parsed.ok()) return std::move(parsed).refusal();
  try {
    return T(read(parsed.value()));
  } catch (const json::DecodeError& error) {
    return bad_request(std::string("invalid body: ") + error.what());
  }
}

}  // namespace zub::api
