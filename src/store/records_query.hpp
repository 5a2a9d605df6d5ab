// The live records query: recent records picked out of the live ring by sequence number,
// software filter, event kinds and IO-edge windows, and its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/io_windows.hpp"
#include "store/live_ring.hpp"

namespace zub::config {
class ConfigStore;
struct CaptureConfig;
}

namespace zub::filter {
class CompiledFilter;
struct SavedFilter;
}

namespace zub::store {

inline constexpr uint64_t kDefaultRecordsLimit = 500;
inline constexpr uint64_t kMaxRecordsLimit = 100'000;
inline constexpr uint64_t kDefaultRecordsMaxData = 256;
inline constexpr uint64_t kMaxRecordsMaxData = 4096;

// Memory kept for records replies between queries: one buffer of up to 256 MiB. Filling memory
// already mapped spares a large reply its page faults; only the first one pays them.
inline constexpr size_t kKeptReplyBuffers = 1;
inline constexpr size_t kKeptReplyBytesMax = size_t{256} * 1024 * 1024;

// What the records query selects by, as the URL gave it; none and false mean "not given".
struct RecordsQuery {
  std::optional<uint64_t> since;      // lowest ring sequence number wanted; ignored in tail mode
  bool tail = false;                  // the newest matching records instead of the oldest
  std::optional<uint64_t> limit;      // at most kMaxRecordsLimit
  std::optional<std::string> filter;  // given, even blank, it replaces the saved filter
  bool include_events = false;
  std::optional<uint64_t> max_data;   // payload bytes per packet, at most kMaxRecordsMaxData
  std::optional<IoWindowQuery> io_window;  // texts as sent
};

// What one query selected from a snapshot of the ring, with the ring's status at that moment.
struct RecordsSelection {
  struct Entry {
    uint64_t seq = 0;
    const proto::CaptureRecord* record = nullptr;  // kept alive by `blocks`; never changed
  };
  std::vector<Entry> entries;  // oldest first
  std::vector<std::shared_ptr<const RecordBlock>> blocks;  // the lists holding the entries' records
  RingStatus ring;
  uint64_t limit = kDefaultRecordsLimit;         // effective
  uint64_t max_data = kDefaultRecordsMaxData;    // effective
  std::optional<std::string> filter;             // the applied text as given, untrimmed
  bool include_events = false;
  std::optional<IoWindowQuery> io_window;        // echoed as given
  // At least the length of the records' views with their separators (0: not known), summed
  // while each record is at hand anyway, so that the reply's room is known at once.
  uint64_t entries_text_bound = 0;
};

// One window per IO event of the snapshot that matches the trigger, oldest first, unmerged.
std::vector<IoWindow> windows_from_ring(const RingSnapshot& ring, const IoTrigger& trigger);

// Whether the record is selected: a matching IO edge at once; else inside a window when there
// is a window list (a record without a time is not), an event only with `include_events`, a
// transaction only when the filter (if any) accepts it.
bool record_matches(const proto::CaptureRecord& record, const std::optional<IoTrigger>& trigger,
                    const std::optional<std::vector<IoWindow>>& windows, bool include_events,
                    const filter::CompiledFilter* filter) noexcept;

// Runs the query, the saved filter applying when the query brings none: the query's own filter
// is compiled and the IO window checked first, then a snapshot of the ring is taken (the
// ring's lock held only for that), and the windows are built and the records selected from
// the snapshot with no lock held.
// Throws CoreError (Config) "software filter: {}" or an IO window error, before touching the ring.
RecordsSelection select_records(const LiveRing& ring, const filter::SavedFilter& saved_filter,
                                const RecordsQuery& query);

// The same with the saved filter of the store, as compiled when it was set (the store's lock
// released before the ring's is taken).
RecordsSelection select_records(const LiveRing& ring, const config::ConfigStore& store, const RecordsQuery& query);

// The same with `config`'s saved filter, compiled for this query.
RecordsSelection select_records(const LiveRing& ring, const config::CaptureConfig& config, const RecordsQuery& query);

// Appends the reply object to `out` as compact JSON, keys in ascending order: "filter",
// "include_events", "io_window", "limit", "records" (each record's view with its "seq"),
// "returned", "ring", "truncated", and `extra`'s members (an object, e.g. an envelope's "ok")
// in their sorted places. A member of `extra` with one of those names is ignored.
void write_records_reply(std::string& out, const RecordsSelection& selection,
                         const nlohmann::json& extra = nlohmann::json::object());

}  // namespace zub::store
