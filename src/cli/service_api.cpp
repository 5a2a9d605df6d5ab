// Requests of the commands: the endpoint's client call, GET and POST with a JSON body, and the
// URL query of the records command.
#include "cli/service_api.hpp"

#include "json/writer.hpp"
#include "service/client.hpp"
#include "service/percent_encode.hpp"

namespace zub::cli {

nlohmann::json EndpointApi::request(std::string_view method, std::string_view path,
                                    std::optional<std::string_view> body, std::chrono::milliseconds limit) {
  return service::service_request(endpoint_, method, path, body, limit);
}

nlohmann::json get_json(ServiceApi& api, std::string_view path, std::chrono::milliseconds limit) {
  return api.request("GET", path, std::nullopt, limit);
}

nlohmann::json post_json(ServiceApi& api, std::string_view path, const nlohmann::json& body, std::chrono::seconds limit) {
  std::string text;
  text.reserve(128);
  json::write_to(text, body, json::Layout::Compact);
  return api.request("POST", path, text, limit);
}

std::string build_query(const QueryPairs& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += service::percent_encode(key);
    query += '=';
    query += service::percent_encode(value);
  }
  return query;
}

}  // namespace zub::cli
