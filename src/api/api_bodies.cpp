// Shared reading of API request bodies.
#include "api/api_bodies.hpp"

#include "service/reply.hpp"

namespace zub::api {

// Every body refusal shares this code and status; only the message text differs.
service::Response bad_request(std::string_view message) {
  return service::api_error(400, service::kBadRequestCode, message);
}

// A parse failure becomes the 400 reply carrying the parser's error text; on success the parsed
// value is moved into the result, not copied.
BodyResult<nlohmann::json> read_json_body(std::string_view body) {
  service::JsonBody parsed = service::parse_json_body(body);
  if (!parsed.ok()) return bad_request(parsed.error);
  return std::move(parsed.value);
}

}  // namespace zub::api
