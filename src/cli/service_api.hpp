// The one way a command reaches the service: a request with its time limit, the reply's JSON
// back. Behind an interface so that tests see every request a command sends. The limits are
// the service's own (service/request_limits.hpp), which gives up on a request before them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/endpoint.hpp"
#include "service/request_limits.hpp"

namespace zub::cli {

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  // One request; the reply of a success status, whole ("ok" included). Blocks for up to
  // `limit` per wait for reply bytes. Throws CoreError as service_request does.
  virtual nlohmann::json request(std::string_view method, std::string_view path,
                                 std::optional<std::string_view> body, std::chrono::milliseconds limit) = 0;
};

// Requests to a running service through the service client.
class EndpointApi final : public ServiceApi {
 public:
  explicit EndpointApi(service::ServiceEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  nlohmann::json request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                         std::chrono::milliseconds limit) override;

 private:
  service::ServiceEndpoint endpoint_;
};

// GET `path` without a body.
nlohmann::json get_json(ServiceApi& api, std::string_view path, std::chrono::milliseconds limit);

// POST `path` with `body` as compact JSON (keys in ascending byte order) and a limit in whole
// seconds. The writer cannot fail, so nothing is refused before sending.
nlohmann::json post_json(ServiceApi& api, std::string_view path, const nlohmann::json& body, std::chrono::seconds limit);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "k1=v1&k2=v2", every key and value percent-encoded; no leading "?", no trailing "&".
std::string build_query(const QueryPairs& pairs);

}  // namespace zub::cli
