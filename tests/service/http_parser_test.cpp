// Request head parsing, limits and target decoding, without sockets.
#include "service/http_parser.hpp"

#include <string>
#include <unordered_set>
#include <vector>
#include <variant>

#include <gtest/gtest.h>

namespace zub::service {
namespace {

RequestHead parse_ok(std::string_view head) {
  auto parsed = parse_request_head(head);
  if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
    ADD_FAILURE() << "refused with " << refusal->status << " " << refusal->message;
    return {};
  }
  return std::get<RequestHead>(std::move(parsed));
}

TEST(HttpParser, RefusesMalformedHeads) {
  struct Case {
    const char* name;
    std::string head;
    Refusal expected;
  };
  const Case cases[] = {
      {"two tokens", "GET /x", kMalformedRequestLine},
      {"version not HTTP", "GET /x FTP/1.0", kMalformedRequestLine},
      {"lower-case version", "GET /x http/1.1", kMalformedRequestLine},
      {"empty line first", "\r\nGET /x HTTP/1.1", kMalformedRequestLine},
      {"empty head", "", kMalformedRequestLine},
      {"0xFF in a header value", "GET / HTTP/1.1\r\nX-A: \xFF", kNonUtf8Head},
      {"overlong slash", "GET /\xC0\xAF HTTP/1.1", kNonUtf8Head},
      {"encoded surrogate", "GET /\xED\xA0\x80 HTTP/1.1", kNonUtf8Head},
      {"target of 8193 bytes", "GET /" + std::string(8192, 'a') + " HTTP/1.1", kTargetTooLong},
      {"content length above 8 MiB", "POST / HTTP/1.1\r\nContent-Length: 8388609", kBodyTooLarge},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_request_head(row.head);
    ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
    EXPECT_EQ(std::get<Refusal>(parsed), row.expected);
  }
}

TEST(HttpParser, ReadsRequestLine) {
  struct Case {
    const char* name;
    std::string head;
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {"lower-case method", "get /api/health HTTP/1.1", "GET", "/api/health"},
      {"extra tokens ignored", "GET /x HTTP/1.1 extra", "GET", "/x"},
      {"any HTTP version", "POST /x HTTP/9", "POST", "/x"},
      {"runs of white space", "GET \t  /x\xC2\xA0HTTP/1.0", "GET", "/x"},
      {"only a-z change case", "g\xC3\xa9t /x HTTP/1.1", "G\xC3\xa9T", "/x"},
      {"target of 8192 bytes", "GET /" + std::string(8191, 'a') + " HTTP/1.1", "GET", "/" + std::string(8191, 'a')},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const RequestHead head = parse_ok(row.head);
    EXPECT_EQ(head.method, row.method);
    EXPECT_EQ(head.target, row.target);
  }
}

TEST(HttpParser, HeadersAreLowerCaseTrimmedAndLastWins) {
  const RequestHead head = parse_ok(
      "GET / HTTP/1.1\r\nX-A: 1\r\nno colon here\r\n\r\nx-a:2\r\n  Host \t:  127.0.0.1:9 \r\nEmpty:");
  EXPECT_EQ(head.headers.size(), 3u);
  EXPECT_EQ(head.headers.at("x-a"), "2");
  EXPECT_EQ(head.headers.at("host"), "127.0.0.1:9");
  EXPECT_EQ(head.headers.at("empty"), "");
  EXPECT_EQ(head.repeated_headers, std::unordered_set<std::string>{"x-a"});
}

TEST(HttpParser, RepeatedHeaderNames) {
  struct Case {
    const char* name;
    std::string lines;
    std::unordered_set<std::string> repeated;
  };
  const Case cases[] = {
      {"none", "Host: a\r\nX: b", {}},
      {"two hosts", "Host: evil.test\r\nHost: 127.0.0.1", {"host"}},
      {"same value, other case", "host: 127.0.0.1\r\nHOST: 127.0.0.1", {"host"}},
      {"empty second", "Host: 127.0.0.1\r\nHost:", {"host"}},
      {"three times, and another twice", "X: 1\r\nHost: a\r\nHost: b\r\nX: 2\r\nHost: c", {"host", "x"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const RequestHead head = parse_ok("GET / HTTP/1.1\r\n" + row.lines);
    EXPECT_EQ(head.repeated_headers, row.repeated);
  }
}

TEST(HttpParser, ContentLength) {
  struct Case {
    const char* value;
    size_t expected;
  };
  const Case cases[] = {
      {"5", 5}, {"+5", 5}, {"abc", 0}, {"-1", 0}, {"", 0}, {"5x", 0}, {"++5", 0},
      {"99999999999999999999999", 0}, {"8388608", 8'388'608},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(parse_ok(std::string("POST / HTTP/1.1\r\nContent-Length: ") + row.value).content_length, row.expected);
  }
  EXPECT_EQ(parse_ok("POST / HTTP/1.1").content_length, 0u);
}

TEST(HttpParser, ScanLooksForTheEndBeforeTheSizeLimit) {
  std::string buffer(kMaxHeadBytes, 'a');
  EXPECT_EQ(scan_head(buffer).state, HeadScan::State::NeedMore);
  buffer.push_back('a');
  EXPECT_EQ(scan_head(buffer).state, HeadScan::State::TooLarge);

  // The read that carried the buffer past the limit also brought the end of the head.
  std::string crossing(kMaxHeadBytes + 100, 'a');
  crossing.replace(kMaxHeadBytes + 10, 4, "\r\n\r\n");
  const HeadScan scan = scan_head(crossing, kMaxHeadBytes - 50);
  EXPECT_EQ(scan.state, HeadScan::State::Complete);
  EXPECT_EQ(scan.head_length, kMaxHeadBytes + 10);

  // LF LF is not the end of a head.
  EXPECT_EQ(scan_head("GET / HTTP/1.1\n\n").state, HeadScan::State::NeedMore);
  // The first end counts, also when an end straddles two reads.
  EXPECT_EQ(scan_head("GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", 16).head_length, 14u);
}

TEST(HttpParser, DecodesQueryComponents) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"/a%20b+c", "/a b c"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},  // one replacement for a truncated sequence
      {"%2B+", "+ "},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(decode_query_component(row.input), row.expected);
  }
}

TEST(HttpParser, SplitsTargetIntoPathAndQuery) {
  std::string path;
  std::unordered_map<std::string, std::string> query;
  split_target("/p%3Fq?a=1&&b&a=2&c=x=y&%41=%42#frag&=v", path, query);
  EXPECT_EQ(path, "/p?q");
  const std::unordered_map<std::string, std::string> expected = {
      {"a", "2"}, {"b", ""}, {"c", "x=y"}, {"A", "B#frag"}, {"", "v"}};
  EXPECT_EQ(query, expected);

  query.clear();
  split_target("/only#hash", path, query);
  EXPECT_EQ(path, "/only#hash");
  EXPECT_TRUE(query.empty());
}

}  // namespace
}  // namespace zub::service
