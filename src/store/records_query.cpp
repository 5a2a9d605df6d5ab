// Live records query: choosing the filter and the trigger, the selection under the ring's
// lock, and the reply rendered from the selection afterwards.
#include "store/records_query.hpp"

#include <algorithm>
#include <utility>

#include "config/capture_config.hpp"
#include "config/config_store.hpp"
#include "filter/filter.hpp"
#include "filter/filter_choice.hpp"
#include "json/stream_writer.hpp"
#include "json/writer.hpp"
#include "platform/memory_advice.hpp"
#include "proto/record_json.hpp"

namespace zub::store {

namespace {

uint64_t effective_limit(const std::optional<uint64_t>& limit) {
  return std::clamp<uint64_t>(limit.value_or(kDefaultRecordsLimit), 1, kMaxRecordsLimit);
}

// The records a rendering walk reads sit apart in memory (one in ten of the ring's, say), so
// that walk waits on memory for nearly every record; asking for a record some steps ahead
// overlaps those waits. Only a hint: a wrong address costs nothing but the fetch. The helpers
// are always inlined: a function holding only prefetches counts as one without effects, and
// its calls are dropped. (The selection walks each pushed list's records in order, which the
// processor fetches ahead by itself.)
constexpr size_t kPrefetchAhead = 8;
constexpr size_t kCacheLine = 64;

[[gnu::always_inline]] inline void prefetch_bytes(const void* at, size_t size) {
  const char* p = static_cast<const char*>(at);
  for (size_t offset = 0; offset < size; offset += kCacheLine) __builtin_prefetch(p + offset);
  __builtin_prefetch(p + size - 1);
}

// The whole record: the rendering reads all of it.
[[gnu::always_inline]] inline void prefetch_record(const proto::CaptureRecord* record) {
  prefetch_bytes(record, sizeof(proto::CaptureRecord));
}

// The payload bytes a transaction's view shows, which live apart from the record.
// Requires: the record itself already fetched (its packet list is read).
[[gnu::always_inline]] inline void prefetch_shown_payloads(const proto::CaptureRecord& record, size_t max_data) {
  const proto::Transaction* transaction = record.if_transaction();
  if (transaction == nullptr || max_data == 0) return;
  for (const proto::TransactionPacket& packet : transaction->packets) {
    if (const std::optional<std::span<const uint8_t>> payload = record.payload(packet)) {
      if (!payload->empty()) prefetch_bytes(payload->data(), std::min(payload->size(), max_data));
    }
  }
}

struct Selector {
  const std::optional<IoTrigger>& trigger;
  const std::optional<filter::CompiledFilter>& filter;
  const RecordsQuery& query;
  uint64_t limit;
  size_t max_data;

  // Runs on the snapshot with no lock held: tests, pointers and the size bound, nothing
  // rendered.
  void operator()(const RingSnapshot& ring, RecordsSelection& out) const {
    std::optional<std::vector<IoWindow>> windows;
    if (trigger) {
      windows = windows_from_ring(ring, *trigger);
      merge_windows(*windows);
    }
    const RingStatus& status = ring.status();
    out.ring = status;
    const filter::CompiledFilter* compiled = filter ? &*filter : nullptr;
    auto take = [&](const proto::CaptureRecord& record, uint64_t seq) {
      if (!record_matches(record, trigger, windows, query.include_events, compiled)) return false;
      out.entries.push_back({seq, &record});
      out.entries_text_bound += 1 + proto::record_json_size_bound(record, max_data);
      return out.entries.size() >= limit;
    };
    const std::vector<RingSnapshot::Part>& parts = ring.parts();
    // Each part's first seq, and whether it holds a taken record (only those are kept).
    std::vector<uint64_t> first_seq(parts.size());
    uint64_t seq = status.first_seq;
    for (size_t p = 0; p < parts.size(); ++p) {
      first_seq[p] = seq;
      seq += parts[p].records().size();
    }
    auto keep = [&](size_t p) { out.blocks.push_back(parts[p].block); };
    if (query.tail) {
      bool done = false;
      for (size_t p = parts.size(); p-- > 0 && !done;) {
        const std::span<const proto::CaptureRecord> records = parts[p].records();
        const size_t taken = out.entries.size();
        for (size_t i = records.size(); i-- > 0;) {
          if (take(records[i], first_seq[p] + i)) {
            done = true;
            break;
          }
        }
        if (out.entries.size() != taken) keep(p);
      }
      std::reverse(out.entries.begin(), out.entries.end());
      return;
    }
    // Entries carry consecutive numbers, so the first one at or above `since` is found from
    // the parts' sizes.
    const uint64_t begin = query.since ? std::max(*query.since, status.first_seq) : status.first_seq;
    bool done = false;
    for (size_t p = 0; p < parts.size() && !done; ++p) {
      const std::span<const proto::CaptureRecord> records = parts[p].records();
      if (first_seq[p] + records.size() <= begin) continue;
      const size_t taken = out.entries.size();
      for (size_t i = begin > first_seq[p] ? static_cast<size_t>(begin - first_seq[p]) : 0; i < records.size(); ++i) {
        if (take(records[i], first_seq[p] + i)) {
          done = true;
          break;
        }
      }
      if (out.entries.size() != taken) keep(p);
    }
  }
};

void write_key(std::string& out, const std::string& key) {
  json::write_to(out, nlohmann::json(key));
  out.push_back(':');
}

// Upper bound of the records array's text.
size_t records_array_bound(const RecordsSelection& selection) {
  const size_t max_data = static_cast<size_t>(selection.max_data);
  const std::vector<RecordsSelection::Entry>& entries = selection.entries;
  size_t size = 2;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + kPrefetchAhead < entries.size()) prefetch_record(entries[i + kPrefetchAhead].record);
    size += 1 + proto::record_json_size_bound(*entries[i].record, max_data);
  }
  return size;
}

void write_records_array(std::string& out, const RecordsSelection& selection) {
  const size_t max_data = static_cast<size_t>(selection.max_data);
  const std::vector<RecordsSelection::Entry>& entries = selection.entries;
  // The array is the writer's own, so records reach `out` a full buffer at a time.
  json::StreamWriter writer(out);
  writer.begin_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    // The record some steps ahead, then its payloads once its packet list is at hand.
    if (i + 2 * kPrefetchAhead < entries.size()) prefetch_record(entries[i + 2 * kPrefetchAhead].record);
    if (i + kPrefetchAhead < entries.size()) prefetch_shown_payloads(*entries[i + kPrefetchAhead].record, max_data);
    proto::write_record_json(writer, *entries[i].record, max_data, entries[i].seq);
  }
  writer.end_array();
}

}  // namespace

std::vector<IoWindow> windows_from_ring(const RingSnapshot& ring, const IoTrigger& trigger) {
  std::vector<IoWindow> windows;
  ring.for_each([&](const proto::CaptureRecord& record, uint64_t) {
    if (io_edge_matches(trigger, record)) windows.push_back(io_window_around(trigger, record.io().ts));
  });
  return windows;
}

bool record_matches(const proto::CaptureRecord& record, const std::optional<IoTrigger>& trigger,
                    const std::optional<std::vector<IoWindow>>& windows, bool include_events,
                    const filter::CompiledFilter* filter) noexcept {
  if (trigger && io_edge_matches(*trigger, record)) return true;
  if (windows) {
    const std::optional<uint64_t> ts = record_timestamp(record);
    if (!ts || !in_windows(*windows, *ts)) return false;
  }
  const proto::Transaction* transaction = record.if_transaction();
  if (!transaction) return include_events;
  return !filter || filter->matches(*transaction);
}

RecordsSelection select_records(const LiveRing& ring, const filter::SavedFilter& saved_filter,
                                const RecordsQuery& query) {
  filter::ChosenFilter filter = filter::choose_filter(query.filter, saved_filter);
  std::optional<IoTrigger> trigger;
  if (query.io_window && !is_empty_io_window(*query.io_window)) trigger = io_trigger_from_query(*query.io_window);

  RecordsSelection selection;
  selection.limit = effective_limit(query.limit);
  selection.max_data = std::min(query.max_data.value_or(kDefaultRecordsMaxData), kMaxRecordsMaxData);
  selection.filter = std::move(filter.text);
  selection.include_events = query.include_events;
  selection.io_window = query.io_window;
  selection.entries.reserve(static_cast<size_t>(selection.limit));

  const Selector selector{trigger, filter.compiled, query, selection.limit, static_cast<size_t>(selection.max_data)};
  selector(ring.snapshot(), selection);
  return selection;
}

RecordsSelection select_records(const LiveRing& ring, const config::CaptureConfig& config, const RecordsQuery& query) {
  return select_records(ring, filter::compile_saved_filter(config.sw_filter), query);
}

RecordsSelection select_records(const LiveRing& ring, const config::ConfigStore& store, const RecordsQuery& query) {
  return select_records(ring, *store.saved_filter(), query);
}

void write_records_reply(std::string& out, const RecordsSelection& selection, const nlohmann::json& extra) {
  nlohmann::json head = nlohmann::json::object();
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) head[key] = value;
  }
  const uint64_t returned = selection.entries.size();
  head["filter"] = selection.filter ? nlohmann::json(*selection.filter) : nlohmann::json(nullptr);
  head["include_events"] = selection.include_events;
  head["io_window"] = io_window_json(selection.io_window);
  head["limit"] = selection.limit;
  head["records"] = nullptr;  // its place in the key order; the array is written from the selection
  head["returned"] = returned;
  head["ring"] = ring_status_json(selection.ring);
  head["truncated"] = returned == selection.limit;

  // The members after "records" are written aside first, so that the whole reply's room is
  // known before the array: growing a reply of many megabytes step by step would copy it and
  // touch fresh memory several times over.
  std::string after;
  std::string* target = &out;
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : head.items()) {
    if (!first) target->push_back(',');
    first = false;
    if (key == "records") {
      write_key(out, key);
      target = &after;
      continue;
    }
    write_key(*target, key);
    json::write_to(*target, value);
  }
  after.push_back('}');
  const size_t bound =
      selection.entries_text_bound != 0 ? 2 + selection.entries_text_bound : records_array_bound(selection);
  out.reserve(out.size() + bound + after.size());
  // A large reply fills fresh memory: with huge pages the kernel faults it in far fewer steps.
  platform::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
  write_records_array(out, selection);
  out.append(after);
}

}  // namespace zub::store
