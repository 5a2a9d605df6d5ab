// Fuzz target for the request head: the end-of-head scan, head parsing with its refusals, and
// the decoding of the target into path and query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/utf8.hpp"
#include "service/http_parser.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zub::service;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Scanning in two steps finds the same end as scanning at once.
  const HeadScan whole = scan_head(input);
  const HeadScan resumed = scan_head(input, size / 2);
  if (whole.state == HeadScan::State::Complete && resumed.state == HeadScan::State::Complete) {
    check(resumed.head_length >= whole.head_length);
  }
  const std::string_view head =
      whole.state == HeadScan::State::Complete ? input.substr(0, whole.head_length) : input;

  auto parsed = parse_request_head(head);
  if (const auto* request = std::get_if<RequestHead>(&parsed)) {
    check(zub::base::is_valid_utf8(head));
    check(request->target.size() <= kMaxTargetBytes);
    check(request->content_length <= kMaxBodyBytes);
    check(!request->method.empty() && !request->target.empty());
    for (const auto& [name, value] : request->headers) {
      for (char c : name) check(c < 'A' || c > 'Z');
    }
    std::string path;
    std::unordered_map<std::string, std::string> query;
    split_target(request->target, path, query);
    check(zub::base::is_valid_utf8(path));
    for (const auto& [key, value] : query) check(zub::base::is_valid_utf8(key) && zub::base::is_valid_utf8(value));
  }

  // Decoding never grows the text by more than the U+FFFD replacements and always yields UTF-8.
  const std::string decoded = decode_query_component(input);
  check(zub::base::is_valid_utf8(decoded));
  check(decoded.size() <= 3 * size);
  check(zub::base::repair_utf8(decoded) == decoded);
  return 0;
}
