// IO triggers: query checks, the edge rule, windows and their merging.
#include "store/io_windows.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"

namespace zub::store {

namespace {

// Board time runs at 60 MHz, so one microsecond is 60 ticks; a span of 5 us becomes 300 ticks.
constexpr uint64_t kTicksPerUs = 60;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Comparing with kMax / 60 before multiplying keeps the product from wrapping; a larger span
// becomes kMax, so the window reaches the end of board time instead of a small wrapped value.
uint64_t saturating_ticks(uint64_t us) { return us > kMax / kTicksPerUs ? kMax : us * kTicksPerUs; }

IoEdge parse_edge(const std::optional<std::string>& text) {
  if (!text) return IoEdge::Any;
  // Surrounding Unicode space is dropped, so " rising " is accepted, and a blank edge means any.
  const std::string_view trimmed = base::trim_unicode_space(*text);
  if (trimmed.empty() || trimmed == "any") return IoEdge::Any;
  if (trimmed == "rising") return IoEdge::Rising;
  if (trimmed == "falling") return IoEdge::Falling;
  throw base::CoreError(base::ErrorKind::Config,
                        fmt::format("unknown IO edge `{}` (use rising, falling or any)", trimmed));
}

}  // namespace

IoTrigger io_trigger_from_query(const IoWindowQuery& query) {
  // The channel is checked before the edge is parsed, so a query wrong in both reports the
  // channel.
  if (query.channel && *query.channel > 1) {
    throw base::CoreError(base::ErrorKind::Config, "IO channel must be 0 or 1");
  }
  IoTrigger trigger;
  trigger.edge = parse_edge(query.edge);
  trigger.before_ticks = saturating_ticks(query.before_us);
  trigger.after_ticks = saturating_ticks(query.after_us);
  trigger.has_channel = query.channel.has_value();
  trigger.channel = query.channel.value_or(0);
  return trigger;
}

bool is_empty_io_window(const IoWindowQuery& query) noexcept {
  return query.before_us == 0 && query.after_us == 0 && !query.channel && !query.edge;
}

bool io_edge_matches(const IoTrigger& trigger, const proto::CaptureRecord& record) noexcept {
  if (record.kind() != proto::RecordKind::Io) return false;
  const uint8_t lines = record.io().lines;
  // Bits 0 and 1 hold the current levels of IO0 and IO1, and bits 2 and 3 mark which of them
  // changed; for lines = 0b0101, IO0 changed and is now high, so Rising matches and Falling does
  // not.
  uint8_t changed = (lines >> 2) & 3;
  // Mask 1 keeps IO0's change and mask 2 keeps IO1's.
  if (trigger.has_channel) changed &= trigger.channel == 0 ? 1 : 2;
  if (changed == 0) return false;
  if (trigger.edge == IoEdge::Any) return true;
  // A rising edge leaves its line at 1 and a falling edge at 0.
  const uint8_t wanted = trigger.edge == IoEdge::Rising ? 1 : 0;
  if ((changed & 1) != 0 && (lines & 1) == wanted) return true;
  if ((changed & 2) != 0 && ((lines >> 1) & 1) == wanted) return true;
  return false;
}

IoWindow io_window_around(const IoTrigger& trigger, uint64_t ts) noexcept {
  // The start clamps at 0: ts 100 with 300 ticks before gives 0.
  const uint64_t start = ts > trigger.before_ticks ? ts - trigger.before_ticks : 0;
  const uint64_t end = trigger.after_ticks > kMax - ts ? kMax : ts + trigger.after_ticks;
  return IoWindow{start, end};
}

void merge_windows(std::vector<IoWindow>& windows) {
  if (windows.empty()) return;
  std::sort(windows.begin(), windows.end(), [](const IoWindow& a, const IoWindow& b) { return a.start < b.start; });
  size_t last = 0;
  for (size_t i = 1; i < windows.size(); ++i) {
    IoWindow& merged = windows[last];
    // Windows include both ends, so a start one past an end still joins: [0,10] and [11,20] become
    // [0,20]. At kMax the reach stays kMax rather than wrapping to 0.
    const uint64_t reach = merged.end == kMax ? kMax : merged.end + 1;
    if (windows[i].start <= reach) {
      merged.end = std::max(merged.end, windows[i].end);
    } else {
      windows[++last] = windows[i];
    }
  }
  // Merged windows are packed at the front, so everything after `last` is dropped.
  windows.resize(last + 1);
}

bool in_windows(const std::vector<IoWindow>& windows, uint64_t ts) noexcept {
  // The first window starting after ts; the one before it is the candidate.
  auto it = std::upper_bound(windows.begin(), windows.end(), ts,
                             [](uint64_t t, const IoWindow& w) { return t < w.start; });
  // Either the list is empty or ts lies before the first window's start.
  if (it == windows.begin()) return false;
  return ts <= std::prev(it)->end;
}

std::optional<uint64_t> record_timestamp(const proto::CaptureRecord& record) noexcept {
  switch (record.kind()) {
    case proto::RecordKind::Transaction:
      return record.transaction().ts;
    case proto::RecordKind::Sync:
      return record.sync().ts;
    case proto::RecordKind::Io:
      return record.io().ts;
    case proto::RecordKind::Bus:
      return record.bus().ts;
    default:
      return std::nullopt;
  }
}

nlohmann::json io_window_json(const std::optional<IoWindowQuery>& query) {
  if (!query) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  out["before_us"] = query->before_us;
  out["after_us"] = query->after_us;
  // An absent channel or edge is written as an explicit null, and the edge appears untrimmed as it
  // was given.
  out["channel"] = query->channel ? nlohmann::json(*query->channel) : nlohmann::json(nullptr);
  out["edge"] = query->edge ? nlohmann::json(*query->edge) : nlohmann::json(nullptr);
  return out;
}

}  // namespace zub::store
