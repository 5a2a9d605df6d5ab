// The records query from the URL query.
#include "api/records_query_from_url.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace zub::api {

namespace {

using Query = decltype(service::Request::query);

// Returns a pointer into the query map, or null when the key is absent.
const std::string* find(const Query& query, const std::string& key) {
  const auto found = query.find(key);
  return found == query.end() ? nullptr : &found->second;
}

// Decimal digits after at most one "+"; anything else, or a value past 64 bits, is not given.
std::optional<uint64_t> read_number(const Query& query, const std::string& key) {
  const std::string* text = find(query, key);
  if (text == nullptr) return std::nullopt;
  std::string_view digits = *text;
  // Only one "+" is removed, so "++5" fails the digit check; a "-" never passes it.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  // Values above 64 bits make from_chars report out of range: "18446744073709551616" gives
  // nullopt, as an absent parameter does.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Too large a value is clamped to `limit`, not refused; an unreadable one stays nullopt.
std::optional<uint64_t> read_number_at_most(const Query& query, const std::string& key, uint64_t limit) {
  std::optional<uint64_t> value = read_number(query, key);
  if (value) value = std::min(*value, limit);
  return value;
}

// A key written without "=" arrives with the empty value, so it counts as set.
bool read_flag(const Query& query, const std::string& key) {
  const std::string* text = find(query, key);
  if (text == nullptr) return false;
  // Exact, case-sensitive matches: "True", "0" or "no" all read as false.
  return text->empty() || *text == "1" || *text == "on" || *text == "yes" || *text == "true";
}

std::optional<std::string> read_text(const Query& query, const std::string& key) {
  const std::string* text = find(query, key);
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

store::RecordsQuery records_query_from_url(const service::Request& request) {
  const Query& query = request.query;
  store::RecordsQuery out;
  // An absent or unreadable limit stays nullopt, leaving the choice to the records query.
  out.limit = read_number_at_most(query, "limit", store::kMaxRecordsLimit);

  const std::optional<uint64_t> before_us = read_number(query, "io_before_us");
  const std::optional<uint64_t> after_us = read_number(query, "io_after_us");
  const std::optional<uint64_t> channel = read_number_at_most(query, "io_channel", kMaxIoChannel);
  std::optional<std::string> edge = read_text(query, "io_edge");
  // Any one of the four parameters creates the window; absent times become 0, and the channel is
  // clamped to kMaxIoChannel before narrowing to eight bits.
  if (before_us || after_us || channel || edge) {
    store::IoWindowQuery window;
    window.before_us = before_us.value_or(0);
    window.after_us = after_us.value_or(0);
    if (channel) window.channel = static_cast<uint8_t>(*channel);
    window.edge = std::move(edge);
    out.io_window = std::move(window);
  }

  // "since" is read without a cap; "filter" is kept as sent, even when empty.
  out.since = read_number(query, "since");
  out.tail = read_flag(query, "tail");
  out.filter = read_text(query, "filter");
  out.include_events = read_flag(query, "include_events");
  out.max_data = read_number_at_most(query, "max_data", store::kMaxRecordsMaxData);
  return out;
}

}  // namespace zub::api
