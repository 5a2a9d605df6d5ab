// Request head parsing.
#include "service/http_parser.hpp"

#include <charconv>
#include <vector>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace zub::service {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The first three tokens of the request line, split at runs of Unicode white space.
std::vector<std::string_view> request_line_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  size_t token_start = std::string_view::npos;
  while (pos < line.size() && tokens.size() < 3) {
    const size_t at = pos;
    const bool space = base::is_unicode_space(base::next_code_point(line, pos));
    if (space && token_start != std::string_view::npos) {
      tokens.push_back(line.substr(token_start, at - token_start));
      token_start = std::string_view::npos;
    } else if (!space && token_start == std::string_view::npos) {
      token_start = at;
    }
  }
  if (tokens.size() < 3 && token_start != std::string_view::npos) tokens.push_back(line.substr(token_start));
  return tokens;
}

// Unsigned decimal with an optional leading "+"; anything else (or overflow) counts as 0.
size_t parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

HeadScan scan_head(std::string_view buffer, size_t searched) noexcept {
  if (buffer.size() >= kHeadEnd.size()) {
    // Resume where the last search stopped, keeping three bytes in case the end straddles.
    const size_t from = searched > kHeadEnd.size() - 1 ? searched - (kHeadEnd.size() - 1) : 0;
    const size_t at = buffer.find(kHeadEnd, from);
    if (at != std::string_view::npos) return {HeadScan::State::Complete, at};
  }
  if (buffer.size() > kMaxHeadBytes) return {HeadScan::State::TooLarge};
  return {HeadScan::State::NeedMore};
}

std::variant<RequestHead, Refusal> parse_request_head(std::string_view head) {
  if (!base::is_valid_utf8(head)) return kNonUtf8Head;

  size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto tokens = request_line_tokens(request_line);
  if (tokens.size() < 3 || !tokens[2].starts_with("HTTP/")) return kMalformedRequestLine;
  if (tokens[1].size() > kMaxTargetBytes) return kTargetTooLong;

  RequestHead parsed;
  parsed.method.reserve(tokens[0].size());
  for (char c : tokens[0]) parsed.method.push_back(base::ascii_upper(c));
  parsed.target = std::string(tokens[1]);

  while (line_end != std::string_view::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string name(base::trim_unicode_space(line.substr(0, colon)));
    for (char& c : name) c = base::ascii_lower(c);
    std::string value(base::trim_unicode_space(line.substr(colon + 1)));
    if (const auto [at, added] = parsed.headers.try_emplace(name, std::move(value)); !added) {
      at->second = std::move(value);
      parsed.repeated_headers.insert(std::move(name));
    }
  }

  if (const auto it = parsed.headers.find("content-length"); it != parsed.headers.end()) {
    parsed.content_length = parse_content_length(it->second);
  }
  if (parsed.content_length > kMaxBodyBytes) return kBodyTooLarge;
  return parsed;
}

std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = base::hex_digit_value(text[i + 1]);
      const int low = base::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
      bytes.push_back('%');
    } else if (c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  return base::repair_utf8(bytes);
}

void split_target(std::string_view target, std::string& path, std::unordered_map<std::string, std::string>& query) {
  const size_t question = target.find('?');
  path = decode_query_component(target.substr(0, question));
  if (question == std::string_view::npos) return;
  std::string_view rest = target.substr(question + 1);
  while (true) {
    const size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const size_t equals = piece.find('=');
      std::string key = decode_query_component(piece.substr(0, equals));
      std::string value = equals == std::string_view::npos ? std::string() : decode_query_component(piece.substr(equals + 1));
      query.insert_or_assign(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace zub::service
