// The API of the real service: the token on every /api/ path, the dashboard files, routes and
// the refusals of request bodies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/service_process.hpp"

namespace zub::test {
namespace {

// Compared byte for byte with the body of every 401 in the route and path tests below.
constexpr const char* kUnauthorized = R"({"code":"unauthorized","error":"missing or invalid service token","ok":false})";

// One service process serves the whole suite. It starts once before the first test and is stopped
// through its own stop route after the last, and it must exit with status 0 for the teardown to
// pass.
class ApiRouter : public testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new ServiceProcess(); }
  static void TearDownTestSuite() {
    // Stop is asked through the API and left out of kRoutes, since calling it in a route test
    // would end the service for every test after it.
    service_->call("POST", "/api/service/stop");
    EXPECT_EQ(service_->wait_exit(), 0);
    delete service_;
    service_ = nullptr;
  }
  // Static because the suite's set-up and tear-down are static. Every test reads the port and
  // token from it.
  static ServiceProcess* service_;
};
ServiceProcess* ApiRouter::service_ = nullptr;

// One request, with its body sent as given: empty for routes that read none.
struct RouteCase {
  const char* method;
  const char* path;
  const char* body;
};

// Every route but the stop, with bodies that ask nothing slow or lasting of the board.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/api/health", ""},
    {"GET", "/api/service/info", ""},
    {"GET", "/api/status", ""},
    {"GET", "/api/devices", ""},
    {"GET", "/api/counters", ""},
    {"GET", "/api/timestamp", ""},
    {"GET", "/api/io", ""},
    {"GET", "/api/config", ""},
    {"GET", "/api/cache", ""},
    {"GET", "/api/stats", ""},
    {"GET", "/api/records", ""},
    {"POST", "/api/capture/start", "{}"},
    {"POST", "/api/capture/stop", ""},
    {"POST", "/api/filter/hardware", "{}"},
    {"POST", "/api/filter/software", "{}"},
    {"POST", "/api/speed", R"({"speed":"auto"})"},
    {"POST", "/api/led", "{}"},
    {"POST", "/api/io", R"({"mask":0})"},
    {"POST", "/api/probe", R"({"seconds":0.05})"},
    {"POST", "/api/export", "{}"},
    {"POST", "/api/cache/clear", ""},
    {"POST", "/api/cache/config", "{}"},
    {"POST", "/api/firmware/upgrade", R"({"serial":"NOSUCHBOARD"})"},
    {"POST", "/api/recover", R"({"level":9})"},
};

// Each route is tried without a token, with a wrong token of the right length, and through call,
// which must be admitted. On a machine with no board the admitted reply need not succeed. It must
// still be a JSON object with "ok" and not the router's "no route for" answer, so every listed
// path is known to the router.
TEST_F(ApiRouter, EveryRouteNeedsTheTokenAndAnswersWithIt) {
  const uint16_t port = service_->port();
  const std::string& token = service_->token();
  for (const RouteCase& route : kRoutes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const HttpReply refused = http(port, route.method, route.path, {}, route.body);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, kUnauthorized);

    // Dropping the first character and appending "0" keeps the token's length, so a refusal here
    // comes from the content, not from a length check alone.
    const HttpReply wrong = http(port, route.method, route.path, {{"x-zub-token", token.substr(1) + "0"}}, route.body);
    EXPECT_EQ(wrong.status, 401);

    const HttpReply admitted = service_->call(route.method, route.path, route.body);
    EXPECT_NE(admitted.status, 401);
    ASSERT_TRUE(admitted.json.is_object()) << admitted.body;
    EXPECT_TRUE(admitted.json.contains("ok")) << admitted.body;
    // rfind from position 0 tests whether the error starts with "no route for". npos means it does
    // not, which is also the case when no error field is present.
    EXPECT_EQ(admitted.json.value("error", "").rfind("no route for", 0), std::string::npos) << admitted.body;
  }
}

// The token is taken from an Authorization header with the exact scheme "Bearer", from
// x-zub-token, or from the token query parameter. One wrong or refused source does not stop
// another right one from admitting the request. Spaces around the bearer token are trimmed. A
// token one character short or long is refused.
TEST_F(ApiRouter, TokenSources) {
  const uint16_t port = service_->port();
  const std::string& token = service_->token();
  struct Case {
    const char* name;
    Headers headers;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"bearer", {{"Authorization", "Bearer " + token}}, "", 200},
      {"bearer with spaces around the token", {{"Authorization", "Bearer    " + token + "  "}}, "", 200},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, "", 401},
      {"x-zub-token", {{"x-zub-token", token}}, "", 200},
      {"query", {}, "?token=" + token, 200},
      {"wrong bearer, right x-zub-token", {{"Authorization", "Bearer nope"}, {"x-zub-token", token}}, "", 200},
      {"lower-case scheme, right query", {{"Authorization", "bearer " + token}}, "?token=" + token, 200},
      {"one character short", {{"x-zub-token", token.substr(1)}}, "", 401},
      {"one character long", {{"x-zub-token", token + "0"}}, "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = http(port, "GET", "/api/health" + c.query, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Only an admitted request is checked for the health body's service name.
    if (c.status == 200) {
      EXPECT_EQ(reply.json.value("service", ""), "zubra");
    }
  }
}

// Paths outside /api/, such as /api and /apix, get 404 with no token check. Anything under /api/,
// even /api/ itself or a path with no route, is checked for the token first: it answers 401
// without one and 404 "no route for METHOD PATH" with it. A known path asked with a method it does
// not serve gets that same 404.
TEST_F(ApiRouter, PathsOutsideTheRoutes) {
  const uint16_t port = service_->port();
  struct Case {
    const char* method;
    const char* path;
    bool with_token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api", false, 404, R"({"code":"not_found","error":"unknown path","ok":false})"},
      {"GET", "/apix", false, 404, R"({"code":"not_found","error":"unknown path","ok":false})"},
      {"GET", "/api/", false, 401, kUnauthorized},
      {"GET", "/api/", true, 404, R"({"code":"not_found","error":"no route for GET /api/","ok":false})"},
      {"GET", "/api/nothing", false, 401, kUnauthorized},
      {"PUT", "/api/status", true, 404, R"({"code":"not_found","error":"no route for PUT /api/status","ok":false})"},
      {"HEAD", "/api/health", true, 404, R"({"code":"not_found","error":"no route for HEAD /api/health","ok":false})"},
      {"POST", "/api/health", true, 404, R"({"code":"not_found","error":"no route for POST /api/health","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpReply reply = c.with_token ? service_->call(c.method, c.path) : http(port, c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    // A HEAD reply carries no body, so only its status is compared.
    if (c.method != std::string("HEAD")) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

// The dashboard needs no token. Its page comes with headers that forbid framing and referrers and
// limit sources to the service's own origin. Any method and a query string on /index.html give the
// same page. app.js has the service token written in place of its placeholder. It is refused with
// 403 when Sec-Fetch-Site is cross-site or same-site, and served when it is same-origin or none.
TEST_F(ApiRouter, DashboardFilesWithoutToken) {
  const uint16_t port = service_->port();
  const HttpReply page = http(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.head.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_NE(page.head.find("Referrer-Policy: no-referrer"), std::string::npos);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_EQ(http(port, "POST", "/index.html?x=1", {}, "junk").body, page.body);

  const HttpReply script = http(port, "GET", "/app.js", {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Content-Type: application/javascript; charset=utf-8"), std::string::npos);
  EXPECT_NE(script.body.find(service_->token()), std::string::npos);
  EXPECT_EQ(script.body.find("__ZUB_TOKEN__"), std::string::npos);
  // A browser sends "none" for a request the user made directly, such as typing the address, and
  // it is served like same-origin.
  EXPECT_EQ(http(port, "GET", "/app.js", {{"Sec-Fetch-Site", "none"}}).status, 200);

  for (const char* site : {"cross-site", "same-site"}) {
    SCOPED_TRACE(site);
    const HttpReply refused = http(port, "GET", "/app.js", {{"Sec-Fetch-Site", site}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"code":"forbidden","error":"cross-site request","ok":false})");
  }

  // The icon request gets 204 with an empty body, yet still carries an icon content type.
  const HttpReply icon = http(port, "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 204);
  EXPECT_EQ(icon.body, "");
  EXPECT_NE(icon.head.find("Content-Type: image/x-icon"), std::string::npos);
}

// Each malformed body gets 400, code bad_request and ok false. The message starts "invalid JSON
// body" when the text does not parse, with the parser's position. It starts "invalid body" when
// the text parses but does not fit the route's fields, with the expected type or missing field. An
// empty body on /api/io counts as a missing mask, not as bad JSON.
TEST_F(ApiRouter, BodyDecodingErrors) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"/api/capture/start", "x", "invalid JSON body: expected value at line 1 column 1"},
      {"/api/capture/start", R"({"io":256})", "invalid body: invalid value: integer `256`, expected u8"},
      {"/api/capture/start", R"({"live_data":1})", "invalid body: invalid type: integer `1`, expected a boolean"},
      {"/api/export", "x", "invalid JSON body: expected value at line 1 column 1"},
      {"/api/export", R"({"since_ts":-1})", "invalid body: invalid value: integer `-1`, expected u64"},
      {"/api/filter/hardware", R"({"type_mask":256})", "invalid body: invalid value: integer `256`, expected u8"},
      {"/api/filter/software", R"({"filter":5})", "invalid body: invalid type: integer `5`, expected a string"},
      {"/api/speed", "{}", "invalid body: missing field `speed`"},
      {"/api/speed", R"({"speed":480})", "invalid body: invalid type: integer `480`, expected a string"},
      {"/api/led", R"({"mode":"1"})", "invalid body: invalid type: string \"1\", expected u8"},
      {"/api/io", R"({"mask":3.0})", "invalid body: invalid type: floating point `3.0`, expected u8"},
      {"/api/io", "", "invalid body: missing field `mask`"},
      {"/api/probe", R"({"serial":1})", "invalid body: invalid type: integer `1`, expected a string"},
      {"/api/cache/config", R"({"drop_policy":"Newest"})",
       "invalid body: unknown variant `Newest`, expected `oldest` or `newest`"},
      {"/api/firmware/upgrade", R"({"serial":true})", "invalid body: invalid type: boolean `true`, expected a string"},
      {"/api/recover", "{}", "invalid body: missing field `level`"},
      {"/api/recover", R"({"level":1)", "invalid JSON body: EOF while parsing an object at line 1 column 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // call adds the token, so the 400 comes from the body and not from the token check.
    const HttpReply reply = service_->call("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json.value("code", ""), "bad_request");
    EXPECT_EQ(reply.json.value("error", ""), c.error);
    EXPECT_EQ(reply.json.value("ok", true), false);
  }
  // Routes that read no body ignore one that is not JSON.
  for (const char* path : {"/api/capture/stop", "/api/cache/clear"}) {
    SCOPED_TRACE(path);
    // These routes may fail for other reasons, such as no capture running, so the test only rules
    // out a 400.
    EXPECT_NE(service_->call("POST", path, "not JSON").status, 400);
  }
}

}  // namespace
}  // namespace zub::test
