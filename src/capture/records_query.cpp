// Live records query: choosing the filter and the trigger, the selection under the ring's
// lock, and the reply rendered from the selection afterwards.
#include "capture/records_query.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "capture/capture_config.hpp"
#include "capture/config_store.hpp"
#include "filter/filter.hpp"
#include "json/stream_writer.hpp"
#include "json/writer.hpp"
#include "proto/record_json.hpp"

namespace zub::capture {

namespace {

using core::CoreError;
using core::ErrorKind;

// The query's filter when given (even blank), else the saved one; a blank text is no filter.
struct ChosenFilter {
  // The text is echoed in the reply, and the compiled form does the matching; both are empty
  // together.
  std::optional<std::string> text;
  std::optional<proto::CompiledFilter> compiled;
};

ChosenFilter choose_filter(const RecordsQuery& query, const CaptureConfig& config) {
  // A query filter that is present overrides the saved one even when blank, so a blank query
  // filter switches the saved filter off.
  const std::optional<std::string>& text = query.filter ? query.filter : config.sw_filter;
  if (!text || core::trim_unicode_space(*text).empty()) return {};
  try {
    return ChosenFilter{text, proto::compile_filter(*text)};
  } catch (const CoreError& error) {
    // The compile error's kind is replaced by Config; only its message survives behind the prefix.
    throw CoreError(ErrorKind::Config, fmt::format("software filter: {}", error.message()));
  }
}

// A missing limit takes the default, then 0 becomes 1 and anything above kMaxRecordsLimit becomes
// that maximum.
uint64_t effective_limit(const std::optional<uint64_t>& limit) {
  return std::clamp<uint64_t>(limit.value_or(kDefaultRecordsLimit), 1, kMaxRecordsLimit);
}

// Holds references to select_records' locals, so it must not outlive that call.
struct Selector {
  const std::optional<IoTrigger>& trigger;
  const std::optional<proto::CompiledFilter>& filter;
  const RecordsQuery& query;
  uint64_t limit;

  // Runs under the ring's lock: only copies and tests, nothing rendered.
  void operator()(const std::deque<RingEntry>& entries, const RingStatus& status, RecordsSelection& out) const {
    // Windows come from the whole ring on every query, whatever since or tail say, so an edge
    // older than `since` can still open a window over later records.
    std::optional<std::vector<IoWindow>> windows;
    if (trigger) {
      windows = windows_from_ring(entries, *trigger);
      merge_windows(*windows);
    }
    out.ring = status;
    const proto::CompiledFilter* compiled = filter ? &*filter : nullptr;
    auto take = [&](const RingEntry& entry) {
      // Returns true once the limit is reached, which stops the scan.
      if (!record_matches(*entry.record, trigger, windows, query.include_events, compiled)) return false;
      out.entries.push_back({entry.seq, entry.record});
      return out.entries.size() >= limit;
    };
    // Tail mode ignores `since`: it collects the newest matches backwards, then reverses them into
    // ring order.
    if (query.tail) {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (take(*it)) break;
      }
      std::reverse(out.entries.begin(), out.entries.end());
      return;
    }
    // Entries carry consecutive numbers, so the first one at or above `since` is found directly.
    size_t begin = 0;
    // With first_seq 100 and since 105, scanning starts at index 5. A since at or below first_seq
    // starts at 0, and one past the newest gives entries.size(), so nothing is taken.
    if (query.since && *query.since > status.first_seq) {
      begin = static_cast<size_t>(std::min<uint64_t>(*query.since - status.first_seq, entries.size()));
    }
    for (size_t i = begin; i < entries.size(); ++i) {
      if (take(entries[i])) break;
    }
  }
};

// The key goes through the JSON writer so it is quoted and escaped.
void write_key(std::string& out, const std::string& key) {
  json::write_to(out, nlohmann::json(key));
  out.push_back(':');
}

void write_records_array(std::string& out, const RecordsSelection& selection) {
  const size_t max_data = static_cast<size_t>(selection.max_data);
  out.push_back('[');
  json::StreamWriter writer(out);
  bool first = true;
  for (const RecordsSelection::Entry& entry : selection.entries) {
    // Each record is a top-level value of the writer, so the separators are ours.
    if (!first) out.push_back(',');
    first = false;
    proto::write_record_json(writer, *entry.record, max_data, entry.seq);
  }
  // Lets the writer finish its output in `out` before the closing bracket is appended.
  writer.flush();
  out.push_back(']');
}

}  // namespace

// Gives one window per matching edge, in ring order. Windows may overlap; the caller merges them.
std::vector<IoWindow> windows_from_ring(const std::deque<RingEntry>& entries, const IoTrigger& trigger) {
  std::vector<IoWindow> windows;
  for (const RingEntry& entry : entries) {
    if (io_edge_matches(trigger, *entry.record)) windows.push_back(io_window_around(trigger, entry.record->io().ts));
  }
  return windows;
}

bool record_matches(const proto::CaptureRecord& record, const std::optional<IoTrigger>& trigger,
                    const std::optional<std::vector<IoWindow>>& windows, bool include_events,
                    const proto::CompiledFilter* filter) noexcept {
  // An edge record itself always matches, bypassing the window test, include_events and the
  // filter.
  if (trigger && io_edge_matches(*trigger, record)) return true;
  if (windows) {
    const std::optional<uint64_t> ts = record_timestamp(record);
    // While windows apply, a record without a timestamp is never selected.
    if (!ts || !in_windows(*windows, *ts)) return false;
  }
  const proto::Transaction* transaction = record.if_transaction();
  // Records that are not transactions depend only on include_events; the filter judges
  // transactions alone.
  if (!transaction) return include_events;
  return !filter || filter->matches(*transaction);
}

RecordsSelection select_records(const LiveRing& ring, const CaptureConfig& config, const RecordsQuery& query) {
  ChosenFilter filter = choose_filter(query, config);
  std::optional<IoTrigger> trigger;
  // An empty io_window means no trigger, yet the reply still echoes the query's io_window
  // unchanged.
  if (query.io_window && !is_empty_io_window(*query.io_window)) trigger = io_trigger_from_query(*query.io_window);

  RecordsSelection selection;
  selection.limit = effective_limit(query.limit);
  // The cap is kMaxRecordsMaxData, with no lower bound, so 0 is kept.
  selection.max_data = std::min(query.max_data.value_or(kDefaultRecordsMaxData), kMaxRecordsMaxData);
  selection.filter = std::move(filter.text);
  selection.include_events = query.include_events;
  selection.io_window = query.io_window;
  selection.entries.reserve(static_cast<size_t>(selection.limit));

  const Selector selector{trigger, filter.compiled, query, selection.limit};
  // The callback runs under the ring's lock. The selected records are shared pointers into their
  // batches, so they stay valid for rendering after the lock is released, even if evicted
  // meanwhile.
  ring.with_entries([&](const std::deque<RingEntry>& entries, const RingStatus& status) {
    selector(entries, status, selection);
  });
  return selection;
}

RecordsSelection select_records(const LiveRing& ring, const ConfigStore& store, const RecordsQuery& query) {
  // Selection runs on a copy of the configuration taken here.
  const CaptureConfig config = store.snapshot();
  return select_records(ring, config, query);
}

void write_records_reply(std::string& out, const RecordsSelection& selection, const nlohmann::json& extra) {
  nlohmann::json head = nlohmann::json::object();
  // Extra keys go in first; any that share a name with the fixed keys below are overwritten.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) head[key] = value;
  }
  const uint64_t returned = selection.entries.size();
  head["filter"] = selection.filter ? nlohmann::json(*selection.filter) : nlohmann::json(nullptr);
  head["include_events"] = selection.include_events;
  head["io_window"] = io_window_json(selection.io_window);
  head["limit"] = selection.limit;
  // The null holds the key's place; the loop below writes the array in its stead.
  head["records"] = nullptr;  // its place in the key order; the array is written from the selection
  head["returned"] = returned;
  head["ring"] = ring_status_json(selection.ring);
  // Also true when exactly `limit` records matched and no more existed.
  head["truncated"] = returned == selection.limit;

  out.push_back('{');
  bool first = true;
  // The object iterates in sorted key order, so "records" sits between "limit" and "returned",
  // with extra keys placed alphabetically among them.
  for (const auto& [key, value] : head.items()) {
    if (!first) out.push_back(',');
    first = false;
    write_key(out, key);
    if (key == "records") {
      write_records_array(out, selection);
    } else {
      json::write_to(out, value);
    }
  }
  out.push_back('}');
}

}  // namespace zub::capture
