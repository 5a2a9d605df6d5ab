// Request head parsing: the size limits, the plain-text refusals and the decoding of the target.
// Pure functions over bytes, so the server, the tests and the fuzzer drive them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

namespace zub::service {

inline constexpr size_t kReadChunkBytes = 4096;
// A head still without its CR LF CR LF beyond this many bytes is refused.
inline constexpr size_t kMaxHeadBytes = 73'728;
inline constexpr size_t kMaxTargetBytes = 8'192;
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

// A request this layer answers itself with a plain-text reply.
struct Refusal {
  uint16_t status;
  std::string_view message;
  bool operator==(const Refusal&) const = default;
};

inline constexpr Refusal kHeadTooLarge{413, "request headers too large"};
inline constexpr Refusal kNonUtf8Head{400, "non-UTF-8 request"};
inline constexpr Refusal kMalformedRequestLine{400, "malformed request line"};
inline constexpr Refusal kTargetTooLong{414, "target too long"};
inline constexpr Refusal kBodyTooLarge{413, "body too large"};

struct RequestHead {
  std::string method;  // ASCII upper case
  std::string target;  // as received, not decoded
  std::unordered_map<std::string, std::string> headers;
  std::unordered_set<std::string> repeated_headers;  // the names given more than once
  size_t content_length = 0;
};

// What reading the buffer so far tells: the head's length (bytes before CR LF CR LF),
// that more bytes are needed, or that the head is too large.
struct HeadScan {
  enum class State { Complete, NeedMore, TooLarge } state;
  size_t head_length = 0;  // valid when Complete; the body starts 4 bytes after it
};

// Looks for the end of the head before applying the size limit, so a head whose end arrives
// in the read that carried the buffer past the limit is still accepted.
// `searched` is how many leading bytes were already searched in earlier calls (0 at first).
HeadScan scan_head(std::string_view buffer, size_t searched = 0) noexcept;

// Parses a complete head (without its CR LF CR LF) or says how to refuse it.
std::variant<RequestHead, Refusal> parse_request_head(std::string_view head);

// Percent-decoding of a path or query component: "%XY" with two hex digits gives that byte,
// any other "%" stays, "+" gives a space; the bytes are then read as UTF-8, ill-formed
// sequences becoming U+FFFD.
std::string decode_query_component(std::string_view text);

// Splits a target at its first "?" into the decoded path and query map; empty pieces of the
// query are skipped, a piece without "=" has the empty value, a later key replaces an earlier one.
void split_target(std::string_view target, std::string& path, std::unordered_map<std::string, std::string>& query);

}  // namespace zub::service
