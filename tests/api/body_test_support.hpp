// What a request body parser answered, for tests: the refusal's error text, checked to be a
// complete 400 "bad_request" JSON reply.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_bodies.hpp"

namespace zub::api::test {

// "" when the body was read; else the refusal's "error" text.
template <typename T>
std::string refusal_text(const BodyResult<T>& result) {
  if (result.ok()) return "";
  const service::Response& reply = result.refusal();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  EXPECT_TRUE(reply.headers.empty());
  const nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.size(), 3u) << reply.body;
  EXPECT_EQ(body.value("code", ""), "bad_request");
  EXPECT_EQ(body.value("ok", true), false);
  return body.value("error", "<no error text>");
}

// The request that `result` holds; a refusal fails the test and gives the defaults.
template <typename T>
T accepted(const BodyResult<T>& result) {
  EXPECT_TRUE(result.ok()) << refusal_text(result);
  return result.ok() ? result.value() : T{};
}

// A request field as JSON, so a mismatch shows every field.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace zub::api::test
