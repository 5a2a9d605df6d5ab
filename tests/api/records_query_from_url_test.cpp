// The records query never refuses: unreadable values count as not given, large ones are lowered.
#include "api/records_query_from_url.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/body_test_support.hpp"

namespace zub::api {

namespace {

using store::RecordsQuery;
using test::or_null;

// The query as JSON, so a mismatch shows every field.
nlohmann::json query_json(const RecordsQuery& q) {
  // tail and include_events are plain bools, so they are never null. Every other member is
  // optional and shows as null when not given.
  return {{"since", or_null(q.since)},
          {"tail", q.tail},
          {"limit", or_null(q.limit)},
          {"filter", or_null(q.filter)},
          {"include_events", q.include_events},
          {"max_data", or_null(q.max_data)},
          {"io_window", store::io_window_json(q.io_window)}};
}

// Only the query map varies. The method and path are fixed, and the parsed query is returned as
// JSON for comparison.
nlohmann::json query_of(std::unordered_map<std::string, std::string> query) {
  service::Request request;
  request.method = "GET";
  request.path = "/api/records";
  request.query = std::move(query);
  return query_json(records_query_from_url(request));
}

// Starts from a default RecordsQuery and applies one change, so an expected value differs from
// kNothing only in what the lambda sets. The parameter is a plain function pointer, so these
// lambdas must not capture.
nlohmann::json with(void (*change)(RecordsQuery&)) {
  RecordsQuery q;
  change(q);
  return query_json(q);
}

// The query that any absent or unreadable parameter leaves behind.
const nlohmann::json kNothing = query_json(RecordsQuery{});

// Each case sets one parameter and expects kNothing with only that key changed. limit is lowered
// to 100000 and max_data to 4096, but since has no ceiling. A value that does not fit in 64 bits
// is dropped, not lowered: 18446744073709551615 gives limit 100000, while 18446744073709551616
// gives none. One leading "+" is allowed; any "-", even "-0", and any space, exponent, hex or
// decimal point drops the value.
TEST(RecordsQueryFromUrl, NumbersAreReadOrDropped) {
  struct Case {
    const char* key;
    const char* value;
    std::optional<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"limit", "20", 20},
      {"limit", "0", 0},
      {"limit", "+20", 20},  // a %2B in the URL
      {"limit", "100000", 100000},
      {"limit", "100001", 100000},
      {"limit", "18446744073709551615", 100000},
      {"limit", "007", 7},
      {"limit", "-5", std::nullopt},
      {"limit", "-0", std::nullopt},
      {"limit", "", std::nullopt},
      {"limit", "+", std::nullopt},
      {"limit", "++5", std::nullopt},
      {"limit", "+-5", std::nullopt},
      {"limit", " 20", std::nullopt},  // a plain "+" in the URL arrives as a space
      {"limit", "20 ", std::nullopt},
      {"limit", "1e3", std::nullopt},
      {"limit", "0x10", std::nullopt},
      {"limit", "2.0", std::nullopt},
      {"limit", "18446744073709551616", std::nullopt},
      {"limit", "99999999999999999999999", std::nullopt},
      {"max_data", "32", 32},
      {"max_data", "4096", 4096},
      {"max_data", "10000", 4096},
      {"max_data", "x", std::nullopt},
      {"since", "18446744073709551615", UINT64_MAX},
      {"since", "18446744073709551616", std::nullopt},
      {"since", "+0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    nlohmann::json expected = kNothing;
    expected[c.key] = or_null(c.expected);
    EXPECT_EQ(query_of({{c.key, c.value}}), expected);
  }
}

// Only the exact texts "", "1", "on", "yes" and "true" read as true. Any other text, including
// other capitalisation or surrounding spaces, reads as false rather than as not given. Both flags
// follow the same rule.
TEST(RecordsQueryFromUrl, Flags) {
  struct Case {
    const char* value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"", true},      {"1", true},     {"on", true},   {"yes", true},    {"true", true},
      {"0", false},    {"false", false}, {"TRUE", false}, {"Yes", false}, {"On", false},
      {"2", false},    {" 1", false},   {"true ", false}, {"no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    for (const char* key : {"tail", "include_events"}) {
      nlohmann::json expected = kNothing;
      expected[key] = c.expected;
      EXPECT_EQ(query_of({{key, c.value}}), expected) << key;
    }
  }
}

// Keys are matched case-sensitively, so "LIMIT" and "Tail" are ignored like "token". A window
// exists once any io_* parameter is readable. Its unreadable time parts become 0 and its channel
// becomes absent, and io_channel above 255 is lowered to 255. An unreadable io_* value alone, as
// with channel "-1" and an empty after, opens no window.
TEST(RecordsQueryFromUrl, Table) {
  struct Case {
    const char* name;
    std::unordered_map<std::string, std::string> query;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {"no query", {}, kNothing},
      {"token and unknown keys ignored", {{"token", "abc"}, {"LIMIT", "5"}, {"Tail", ""}, {"x", "1"}}, kNothing},
      {"filter kept as sent", {{"filter", " ep == 1 "}}, with([](RecordsQuery& q) { q.filter = " ep == 1 "; })},
      {"empty filter is not none", {{"filter", ""}}, with([](RecordsQuery& q) { q.filter = ""; })},
      {"channel alone opens a window", {{"io_channel", "7"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{0, 0, 7, std::nullopt}; })},
      {"channel lowered to 255", {{"io_channel", "300"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{0, 0, 255, std::nullopt}; })},
      {"empty edge opens a window", {{"io_edge", ""}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{0, 0, std::nullopt, ""}; })},
      {"edge kept as sent", {{"io_edge", " Rising"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{0, 0, std::nullopt, " Rising"}; })},
      {"unreadable before opens none", {{"io_before_us", "abc"}}, kNothing},
      {"unreadable channel opens none", {{"io_channel", "-1"}, {"io_after_us", ""}}, kNothing},
      {"before alone", {{"io_before_us", "1000"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{1000, 0, std::nullopt, std::nullopt}; })},
      {"after alone, full 64 bits", {{"io_after_us", "18446744073709551615"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{0, UINT64_MAX, std::nullopt, std::nullopt}; })},
      {"zero before still counts", {{"io_before_us", "0"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{}; })},
      {"unreadable part of a window is 0",
       {{"io_before_us", "5"}, {"io_after_us", "x"}, {"io_channel", "1"}, {"io_edge", "falling"}},
       with([](RecordsQuery& q) { q.io_window = store::IoWindowQuery{5, 0, 1, "falling"}; })},
      {"everything",
       {{"since", "10"}, {"tail", "yes"}, {"limit", "+50"}, {"filter", "dir == in"}, {"include_events", ""},
        {"max_data", "8192"}, {"io_edge", "any"}, {"token", "t"}},
       with([](RecordsQuery& q) {
         // Only the sent parameters are set: tail "yes" reads as true and "+50" as limit 50, while
         // token is ignored.
         q.since = 10;
         q.tail = true;
         q.limit = 50;
         q.filter = "dir == in";
         // An empty include_events value reads as true.
         q.include_events = true;
         // The sent 8192 is lowered to the 4096 ceiling.
         q.max_data = 4096;
         // The edge alone opens the window, with both times 0 and the channel absent.
         q.io_window = store::IoWindowQuery{0, 0, std::nullopt, "any"};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_of(c.query), c.expected);
  }
}

}  // namespace
}  // namespace zub::api
