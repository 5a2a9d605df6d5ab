// The route table and the checks in front of it.
#include "api/api_router.hpp"

#include <unistd.h>  // getpid

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/capture_bodies.hpp"
#include "api/records_query_from_url.hpp"
#include "api/settings_bodies.hpp"
#include "base/core_error.hpp"
#include "base/version.hpp"
#include "service/reply.hpp"
#include "service/request_limits.hpp"
#include "service/token_compare.hpp"
#include "store/cache_maintenance.hpp"
#include "store/export.hpp"
#include "store/live_ring.hpp"
#include "store/records_query.hpp"

namespace zub::api {

namespace {

using base::CoreError;
using base::ErrorKind;
using service::api_error;
using service::ok_envelope;
using service::reply_from_result;
using service::Request;
using service::Response;

// Scripts, connections and default content come only from the service's own origin; inline styles
// and data: images are allowed, plugins and base-URI changes are refused, and no page may frame
// the dashboard.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// ---- dashboard ----

Response dashboard_file(std::string_view file, const char* content_type, std::string_view token) {
  // The token is substituted into every dashboard file served, the page as well as the script.
  // X-Frame-Options DENY repeats the policy's frame-ancestors 'none' for browsers that read only
  // the older header.
  Response response{200, content_type, {}, with_token(file, token)};
  response.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                      {"Referrer-Policy", "no-referrer"},
                      {"X-Frame-Options", "DENY"}};
  return response;
}

// The script carries the token, so another site's page must not be able to load it; browsers
// that say nothing about the request's origin (old ones, curl) are let through.
bool cross_site(const Request& request) {
  // The lookup uses the lowercase header name, so it matches only if request header keys are
  // stored lowercased. An absent header, "same-origin" or "none" (a typed address) is admitted;
  // "same-site" or "cross-site" is refused.
  const auto site = request.headers.find("sec-fetch-site");
  return site != request.headers.end() && site->second != "same-origin" && site->second != "none";
}

// These paths are served before any token check, since the token reaches the browser through them.
// Only the script is guarded against cross-site loading. Any other path gives nullopt, and the
// caller goes on to the API checks.
std::optional<Response> serve_dashboard(const WebState& state, const Request& request) {
  if (request.path == "/" || request.path == "/index.html") {
    return dashboard_file(state.assets.index_html, "text/html; charset=utf-8", state.token);
  }
  if (request.path == "/app.js") {
    if (cross_site(request)) return api_error(403, service::kForbiddenCode, "cross-site request");
    return dashboard_file(state.assets.app_js, "application/javascript; charset=utf-8", state.token);
  }
  // No icon is shipped; 204 tells the browser there is nothing, without a body.
  if (request.path == "/favicon.ico") return Response{204, "image/x-icon", {}, {}};
  return std::nullopt;
}

// ---- token ----

std::string_view trim_white(std::string_view text) {
  // Example: "  abc\r\n" gives "abc". A text of only whitespace, or an empty one, gives the empty
  // view.
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// Returns a pointer into the map, valid as long as the map is, or null when the key is absent; the
// three token sources use it to tell absence apart from an empty value.
const std::string* find_value(const std::unordered_map<std::string, std::string>& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The bearer header, x-zub-token, then the token query parameter: the first that matches admits.
bool token_admits(const WebState& state, const Request& request) {
  // The prefix match is case-sensitive and needs exactly one space; whitespace after it is
  // trimmed, so "Bearer  tok \r" compares "tok".
  constexpr std::string_view kBearer = "Bearer ";
  if (const std::string* value = find_value(request.headers, "authorization");
      value && std::string_view(*value).starts_with(kBearer) &&
      service::token_equals(trim_white(std::string_view(*value).substr(kBearer.size())), state.token)) {
    return true;
  }
  if (const std::string* value = find_value(request.headers, "x-zub-token");
      value && service::token_equals(*value, state.token)) {
    return true;
  }
  // A present but wrong header does not refuse the request; the next source is still tried, and
  // only when all three fail is the request refused.
  const std::string* value = find_value(request.query, "token");
  return value && service::token_equals(*value, state.token);
}

// ---- operations ----

// What an engine command may take for a request whose caller waits `caller_limit` for it: the
// service answers before its caller gives up, whether the command is still queued or already
// running on the board, and a client that hangs up withdraws a command still queued. The
// dashboard, which sets no limit of its own, is given the same waits.
capture::RequestWait caller_wait(const Request& request, std::chrono::milliseconds caller_limit) {
  // Pairs the service-side wait for this caller limit with the request's client_gone, so the
  // engine can see a client that has hung up.
  return capture::RequestWait{service::service_wait(caller_limit), request.client_gone};
}

// An operation's JSON value through the success envelope, its CoreError through the mapping.
template <typename Operation>
Response run_operation(Operation&& operation) {
  // Only CoreError is turned into an error reply here; the operation's JSON result goes through
  // the success envelope.
  try {
    return reply_from_result(operation());
  } catch (const CoreError& error) {
    return reply_from_result(error);
  }
}

// The body's refusal unchanged, or the operation run with the decoded request.
template <typename T, typename Operation>
Response with_body(BodyResult<T> body, Operation&& operation) {
  // A refused body is returned as is and the operation is never called.
  if (!body.ok()) return std::move(body).refusal();
  // The lambda captures by reference, which holds because run_operation calls it before returning.
  return run_operation([&] { return operation(std::move(body).value()); });
}

double uptime_s(const WebState& state) {
  // Measured on the steady clock from state.started, so changes to the wall clock do not affect
  // it; fractional seconds.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
}

// getpid is widened to 64 bits for the JSON reply.
uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

Response health(const WebState& state, const Request&) {
  // Answers from the state alone, without an engine call, so it replies even while engine commands
  // are queued.
  return ok_envelope({{"service", "zubra"},
                      {"name", "Zubra"},
                      {"version", base::kVersion},
                      {"control_protocol", 1},
                      {"uptime_s", uptime_s(state)},
                      {"pid", process_id()}});
}

Response service_info(const WebState& state, const Request&) {
  return ok_envelope(
      {{"running", true}, {"pid", process_id()}, {"uptime_s", uptime_s(state)}, {"version", base::kVersion}});
}

Response service_stop(const WebState& state, const Request&) {
  // Only sets the shared stop flag and replies; repeated calls set it again harmlessly, and
  // whoever watches the flag does the stopping.
  state.stop->exchange(true);
  return ok_envelope({{"stopping", true}});
}

Response status(const WebState& state, const Request& request) {
  // Without a serial parameter the engine gets nullopt; "serial=" gives the empty string, which is
  // a value, not an absence.
  std::optional<std::string> serial;
  if (const std::string* value = find_value(request.query, "serial")) serial = *value;
  return run_operation(
      [&] { return state.engine.status(std::move(serial), caller_wait(request, service::kReadLimit)); });
}

Response devices(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.devices(caller_wait(request, service::kReadLimit)); });
}

Response counters(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.counters(caller_wait(request, service::kReadLimit)); });
}

Response timestamp(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.timestamp(caller_wait(request, service::kReadLimit)); });
}

Response io_get(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.io_get(caller_wait(request, service::kReadLimit)); });
}

// This and the cache and stats replies are read directly, with no RequestWait handed to the
// engine.
Response config(const WebState& state, const Request&) { return ok_envelope(state.engine.config_reply()); }

nlohmann::json cache_and_ring(const capture::EngineHandle& engine) {
  // The cache reply and the ring status are joined into one object, shared by /api/cache and
  // /api/stats.
  return store::cache_reply(*engine.cache(), store::ring_status_json(engine.ring()->ring_status()));
}

Response cache(const WebState& state, const Request&) { return ok_envelope(cache_and_ring(state.engine)); }

Response stats(const WebState& state, const Request&) {
  nlohmann::json parser = state.engine.stats_reply();
  return ok_envelope({{"parser", std::move(parser)}, {"cache", cache_and_ring(state.engine)}});
}

// The selection is rendered straight into the reply body, the envelope's "ok" in its place.
// The body is a kept buffer, handed back once sent: a large reply fills memory already mapped.
Response records(const WebState& state, const Request& request) {
  // The selection is made before a buffer is taken, so a query that throws CoreError takes no
  // buffer.
  try {
    const store::RecordsSelection selection = state.engine.records(records_query_from_url(request));
    Response response{200, service::kJsonContentType, {}, state.reply_buffers->take()};
    // The callback holds its own copy of state.reply_buffers and returns the body to it once the
    // reply has been sent.
    response.reclaim_body = [buffers = state.reply_buffers](std::string body) { buffers->give_back(std::move(body)); };
    // {"ok": true} is given as the leading fields, so the written body carries the same envelope
    // as the other success replies.
    store::write_records_reply(response.body, selection, {{"ok", true}});
    return response;
  } catch (const CoreError& error) {
    return reply_from_result(error);
  }
}

Response capture_start(const WebState& state, const Request& request) {
  // Starting a capture changes the board, so it is given the change limit rather than the read
  // limit.
  return with_body(parse_start_request(request.body), [&](StartRequest start) {
    return state.engine.capture_start(std::move(start), caller_wait(request, service::kChangeLimit));
  });
}

Response capture_stop(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.capture_stop(caller_wait(request, service::kChangeLimit)); });
}

Response filter_hardware(const WebState& state, const Request& request) {
  return with_body(parse_hw_filter(request.body), [&](config::HwFilter filter) {
    return state.engine.filter_hardware(std::move(filter), caller_wait(request, service::kReadLimit));
  });
}

Response filter_software(const WebState& state, const Request& request) {
  return with_body(parse_sw_filter_body(request.body), [&](SwFilterBody body) {
    // "filter" wins when both members are sent; with neither, nullopt reaches the engine. This
    // operation takes no RequestWait.
    const std::optional<std::string>& text = body.filter ? body.filter : body.expr;
    return state.engine.filter_software(text ? std::optional<std::string_view>(*text) : std::nullopt);
  });
}

Response speed(const WebState& state, const Request& request) {
  return with_body(parse_speed_body(request.body), [&](SpeedBody body) {
    return state.engine.speed(std::move(body.speed), caller_wait(request, service::kChangeLimit));
  });
}

Response led(const WebState& state, const Request& request) {
  return with_body(parse_led_config(request.body), [&](config::LedConfig config) {
    return state.engine.led(config, caller_wait(request, service::kReadLimit));
  });
}

Response io_set(const WebState& state, const Request& request) {
  return with_body(parse_io_body(request.body), [&](IoBody body) {
    return state.engine.io_set(body.mask, caller_wait(request, service::kReadLimit));
  });
}

// The command line's limit grows with the probe's seconds, clamped as it clamps them.
Response probe(const WebState& state, const Request& request) {
  return with_body(parse_probe_body(request.body), [&](ProbeBody body) {
    // The clamped seconds set only the caller's limit; the engine receives the seconds as sent, or
    // the default when absent.
    const double seconds = body.seconds.value_or(kDefaultProbeSeconds);
    const std::chrono::seconds limit = service::probe_limit(service::probe_seconds(seconds));
    return state.engine.probe(std::move(body.serial), seconds, caller_wait(request, limit));
  });
}

// A client that has gone does not hold cache maintenance until a long export ends.
Response export_cache(const WebState& state, const Request& request) {
  // The export is given the export limit, with client_gone, so a departed client can end it.
  return with_body(parse_export_request(request.body), [&](store::ExportRequest export_request) {
    return state.engine.export_cache(export_request, caller_wait(request, service::kExportLimit));
  });
}

Response cache_clear(const WebState& state, const Request& request) {
  return run_operation([&] { return state.engine.cache_clear(caller_wait(request, service::kChangeLimit)); });
}

Response cache_config(const WebState& state, const Request& request) {
  return with_body(parse_cache_config(request.body),
                   [&](config::CacheConfig config) { return state.engine.cache_config(config); });
}

Response firmware_upgrade(const WebState& state, const Request& request) {
  return with_body(parse_firmware_body(request.body), [&](FirmwareBody body) {
    // An absent serial is passed as the empty string, not as an absence.
    return state.engine.firmware_upgrade(std::string(body.serial.value_or("")),
                                         caller_wait(request, service::kBoardLimit));
  });
}

Response recover(const WebState& state, const Request& request) {
  return with_body(parse_recover_body(request.body), [&](RecoverBody body) {
    // Firmware upgrade and recovery both use the board limit.
    return state.engine.recover(std::move(body.serial), body.level, caller_wait(request, service::kBoardLimit));
  });
}

// ---- routes ----

struct Route {
  // Method and path are matched exactly and case-sensitively; `run` is a plain function pointer,
  // which keeps the table constexpr.
  std::string_view method;
  std::string_view path;
  Response (*run)(const WebState& state, const Request& request);
};

// Searched in order and the first match wins. A path may appear with two methods, as /api/io does
// for GET and POST, and the query string never takes part in matching.
constexpr std::array kRoutes{
    Route{"GET", "/api/health", health},
    Route{"GET", "/api/service/info", service_info},
    Route{"GET", "/api/status", status},
    Route{"GET", "/api/devices", devices},
    Route{"GET", "/api/counters", counters},
    Route{"GET", "/api/timestamp", timestamp},
    Route{"GET", "/api/io", io_get},
    Route{"GET", "/api/config", config},
    Route{"GET", "/api/cache", cache},
    Route{"GET", "/api/stats", stats},
    Route{"GET", "/api/records", records},
    Route{"POST", "/api/capture/start", capture_start},
    Route{"POST", "/api/capture/stop", capture_stop},
    Route{"POST", "/api/filter/hardware", filter_hardware},
    Route{"POST", "/api/filter/software", filter_software},
    Route{"POST", "/api/speed", speed},
    Route{"POST", "/api/led", led},
    Route{"POST", "/api/io", io_set},
    Route{"POST", "/api/probe", probe},
    Route{"POST", "/api/export", export_cache},
    Route{"POST", "/api/cache/clear", cache_clear},
    Route{"POST", "/api/cache/config", cache_config},
    Route{"POST", "/api/firmware/upgrade", firmware_upgrade},
    Route{"POST", "/api/recover", recover},
    Route{"POST", "/api/service/stop", service_stop},
};

}  // namespace

// The order matters: dashboard files need no token, other non-API paths get 404 without one, and
// the token is checked before route lookup, so without it every /api/ path, known or not, gets the
// same 401.
Response handle_request(const WebState& state, const Request& request) {
  if (auto file = serve_dashboard(state, request)) return std::move(*file);
  if (!std::string_view(request.path).starts_with("/api/")) {
    return api_error(404, service::kNotFoundCode, "unknown path");
  }
  if (!token_admits(state, request)) {
    return api_error(401, service::kUnauthorizedCode, "missing or invalid service token");
  }
  for (const Route& route : kRoutes) {
    if (route.method == request.method && route.path == request.path) return route.run(state, request);
  }
  // Example message: "no route for DELETE /api/io".
  return api_error(404, service::kNotFoundCode, fmt::format("no route for {} {}", request.method, request.path));
}

service::Handler make_handler(std::shared_ptr<const WebState> state) {
  // The lambda owns the shared pointer, so the state lives as long as any copy of the handler.
  return [state = std::move(state)](const Request& request) { return handle_request(*state, request); };
}

}  // namespace zub::api
