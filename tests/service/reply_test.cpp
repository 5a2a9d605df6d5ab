// The reply envelope, the error kinds' statuses and codes, and JSON request bodies.
#include "service/reply.hpp"

#include <system_error>

#include <gtest/gtest.h>

namespace zub::service {
namespace {

using base::CoreError;
using base::ErrorKind;

// Compares status and body as exact strings, so key order, compact spacing and escaping all count;
// every reply checked here must also carry the JSON content type and no extra headers.
void expect_json_reply(const Response& reply, uint16_t status, std::string_view body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(reply.body, body);
}

TEST(Reply, SuccessEnvelope) {
  struct Case {
    const char* name;
    nlohmann::json value;
    const char* body;
  };
  // An object gets "ok":true merged in, replacing any existing "ok", while any other value is
  // wrapped under "result"; keys come out sorted, as "a" before "b" in the first row shows.
  const Case cases[] = {
      {"object gets ok, keys sorted", {{"b", 1}, {"a", 2}}, R"({"a":2,"b":1,"ok":true})"},
      {"existing ok replaced", {{"ok", false}, {"x", "y"}}, R"({"ok":true,"x":"y"})"},
      {"array wrapped", nlohmann::json::array({1, 2}), R"({"ok":true,"result":[1,2]})"},
      {"null wrapped", nullptr, R"({"ok":true,"result":null})"},
      {"number wrapped", 5, R"({"ok":true,"result":5})"},
      {"string wrapped", "s", R"({"ok":true,"result":"s"})"},
      {"empty object", nlohmann::json::object(), R"({"ok":true})"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    expect_json_reply(ok_envelope(row.value), 200, row.body);
    // A plain JSON value passed to reply_from_result takes the success path and must give the same
    // body as ok_envelope.
    expect_json_reply(reply_from_result(row.value), 200, row.body);
  }
}

// Sorting also applies inside nested objects, and json_response adds no envelope and no white
// space.
TEST(Reply, JsonResponseIsCompactAndSorted) {
  expect_json_reply(json_response({{"z", {{"y", 1}, {"x", nlohmann::json::array()}}}, {"a", 0.5}}), 200,
                    R"({"a":0.5,"z":{"x":[],"y":1}})");
}

TEST(Reply, ApiErrorEnvelope) {
  expect_json_reply(api_error(401, "unauthorized", "missing or invalid service token"), 401,
                    R"({"code":"unauthorized","error":"missing or invalid service token","ok":false})");
  // The expected body shows that kBadRequestCode serializes as "bad_request" and that the quote
  // and backslash in the message are escaped.
  expect_json_reply(api_error(400, kBadRequestCode, "quote \" and \\"), 400,
                    R"({"code":"bad_request","error":"quote \" and \\","ok":false})");
}

TEST(Reply, ErrorKindsMapToStatusAndCode) {
  struct Case {
    ErrorKind kind;
    uint16_t status;
    const char* code;
  };
  // Version and Config answer 400, Busy 409, Unsupported 501 and Timeout 504, while the remaining
  // kinds here answer 500; the code string is the kind's lower-case name.
  const Case cases[] = {
      {ErrorKind::NotFound, 404, "not_found"}, {ErrorKind::Usb, 500, "usb"},
      {ErrorKind::Timeout, 504, "timeout"},    {ErrorKind::Protocol, 500, "protocol"},
      {ErrorKind::Version, 400, "version"},    {ErrorKind::Asset, 500, "asset"},
      {ErrorKind::Config, 400, "config"},      {ErrorKind::Busy, 409, "busy"},
      {ErrorKind::Unsupported, 501, "unsupported"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.code);
    // The bare message, never the display text with its "config error: " style prefix.
    expect_json_reply(reply_from_result(CoreError(row.kind, "the message")), row.status,
                      std::string(R"({"code":")") + row.code + R"(","error":"the message","ok":false})");
  }
  const CoreError io = CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  expect_json_reply(reply_from_result(io), 500, R"({"code":"io","error":")" + io.message() + R"(","ok":false})");
  EXPECT_EQ(io.message(), std::generic_category().message(ENOENT));
}

TEST(Reply, WithHeaderAppendsInOrder) {
  // Each with_header call appends to the returned copy, so headers keep the order of the calls;
  // the body "1" shows a bare number is sent unwrapped.
  Response reply = with_header(with_header(json_response(1), "A", "1"), "B", "2");
  const std::vector<std::pair<std::string, std::string>> expected = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(reply.headers, expected);
  EXPECT_EQ(reply.body, "1");
}

TEST(Reply, ParsesJsonBodies) {
  struct Case {
    const char* name;
    std::string body;
    nlohmann::json expected;
  };
  // Only a truly empty string counts as an empty object, and repeated keys keep the last value at
  // every depth.
  const Case cases[] = {
      {"empty body is an object", "", nlohmann::json::object()},
      {"repeated key keeps the last", R"({"a": 1, "a": 2})", {{"a", 2}}},
      {"surrounding white space", " \r\n\t[1, 2] \n", nlohmann::json::array({1, 2})},
      {"any value", "\"text\"", "text"},
      {"nested repeated keys", R"({"o": {"k": 1, "k": {"x": true}}})", {{"o", {{"k", {{"x", true}}}}}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const JsonBody parsed = parse_json_body(row.body);
    // ASSERT ends the whole test on the first failing row and prints the parser's error message.
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(parsed.value, row.expected);
  }
}

TEST(Reply, BodyDecodingErrors) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  };
  // Columns are 1-based: in "{} x" the x sits at column 4. With 200 brackets the error is at
  // column 129, so 128 levels of nesting parse before the limit is hit.
  const Case cases[] = {
      {"single space", " ", "invalid JSON body: EOF while parsing a value at line 1 column 1"},
      {"trailing characters", "{} x", "invalid JSON body: trailing characters at line 1 column 4"},
      {"second document", "{}\n{}", "invalid JSON body: trailing characters at line 2 column 1"},
      {"not JSON at all", "stop", "invalid JSON body: expected value at line 1 column 1"},
      {"unterminated object", R"({"a": 1)", "invalid JSON body: EOF while parsing an object at line 1 column 7"},
      {"too deep", std::string(200, '['), "invalid JSON body: recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const JsonBody parsed = parse_json_body(row.body);
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error, row.expected);
    // What a route answers with it.
    const Response reply = api_error(400, kBadRequestCode, parsed.error);
    EXPECT_EQ(reply.status, 400);
    // Only the prefix is checked, because the parser's text is escaped when embedded in the JSON
    // body.
    EXPECT_TRUE(reply.body.starts_with(R"({"code":"bad_request","error":"invalid JSON body: )")) << reply.body;
  }
}

}  // namespace
}  // namespace zub::service
