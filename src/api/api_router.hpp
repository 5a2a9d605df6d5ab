// The one request handler of the service: the dashboard files, the token on every /api/ path,
// and each API route to its engine or cache operation, every outcome a reply.
#pragma once

#include <memory>

#include "api/web_state.hpp"
#include "service/http_request.hpp"

namespace zub::api {

// The reply to one request; never throws for a request of any shape. Called concurrently by
// every connection thread; takes no lock of its own.
service::Response handle_request(const WebState& state, const service::Request& request);

// The handler the service host gives the HTTP server; it owns one reference to `state`.
service::Handler make_handler(std::shared_ptr<const WebState> state);

}  // namespace zub::api
