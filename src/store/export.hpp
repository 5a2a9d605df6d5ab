// Export of the segment cache into one file: raw stream bytes or JSON lines, with the software
// filter, a start time and IO windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/capture_config.hpp"
#include "store/export_cancel.hpp"
#include "store/io_windows.hpp"

namespace zub::filter {
struct SavedFilter;
}

namespace zub::store {

class Cache;

struct ExportRequest {
  std::string format;
  std::optional<std::string> filter;  // given, even blank, it replaces the saved filter
  std::optional<uint64_t> since_ts;   // board ticks
  bool include_events = false;
  std::optional<uint64_t> max_data;   // payload bytes per packet in JSON lines
  std::optional<IoWindowQuery> io_window;
  std::optional<std::string> dest;
};

enum class ExportFormat : uint8_t { JsonLines, Raw };

// "jsonl"/"json" or "raw"/"zub", ASCII letters in any case. Throws CoreError (Config)
// "unknown export format `{}` (use raw or jsonl)" with the lowered text.
ExportFormat parse_export_format(std::string_view text);

// The instant default export names count from: set by the first export that needs a name.
class ExportEpoch {
 public:
  using Clock = std::chrono::steady_clock;
  // Whole milliseconds since the epoch, setting it to `now` on the first call; 0 when `now`
  // is earlier.
  uint64_t elapsed_ms(Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> epoch_;  // guarded by mutex_
};

// The one epoch of the process.
ExportEpoch& process_export_epoch();

// What an export takes from its surroundings; tests replace the clock and the randomness. The
// clock also times the waits on a pipe destination and on a cache folder being removed
// (segment_input.hpp).
struct ExportContext {
  std::function<ExportEpoch::Clock::time_point()> now = [] { return ExportEpoch::Clock::now(); };
  ExportEpoch* epoch = &process_export_epoch();
  // Eight lower-case hex digits for default names.
  std::function<std::string()> random_suffix;  // empty: four random bytes
  // Files the destination must not be, besides the cache's segments (service_files.hpp).
  std::vector<std::filesystem::path> service_files;
  // Asked before each block of every pass and on every tick of a wait on a pipe destination;
  // the export stops once it says true.
  RequesterGone requester_gone;
};

// Writes the export and returns the reply object ("path", "format", "filter", "io_window",
// "records", "bytes", "gaps", "elapsed_ms", and "filter_ignored" for a raw export with a
// filter). "gaps" counts the places where the cache gave up bytes of the stream, between its
// segments and after the newest one; the decoding starts afresh at each. With since_ts, a
// record whose time a gap took is left out when the next record with a time lies before
// since_ts; other records without a time pass.
// `config` is the caller's copy of the capture settings (its saved software filter).
// Requires: the caller holds cache maintenance for the whole call, so no capture starts.
// Throws CoreError: Config for a filter, an IO window or a destination that is a cache segment
// or a service file (all before any byte is written, and a file created only to be refused is
// removed), for a default exports folder that is not the user's own (platform/own_folder.hpp)
// and for a record the JSON writer fails on; NotFound cache_folder_gone() for a cache folder
// that was deleted (before any file is made, or under the export); Io for folders, files,
// reads and writes, another user's destination, an output removed while it was written,
// connection reset once the requester has gone, and timed out once a pipe destination has
// taken nothing for kPipeStallLimit (export_file.hpp). A partial output file is left as written.
// A default export is made in the cache's held exports folder (Cache::exports_folder).
nlohmann::json export_cache(const Cache& cache, const config::CaptureConfig& config, const ExportRequest& request,
                            ExportFormat format, const ExportContext& context = {});
// The same with the saved filter as compiled when it was set (the engine's, from its store).
nlohmann::json export_cache(const Cache& cache, const filter::SavedFilter& saved_filter, const ExportRequest& request,
                            ExportFormat format, const ExportContext& context = {});

// The merged windows of every IO edge in the cache that matches `trigger`. Throws CoreError (Io),
// also as stop_if_requester_gone does with the context's requester.
std::vector<IoWindow> collect_io_windows(const Cache& cache, const IoTrigger& trigger, const ExportContext& context = {});

}  // namespace zub::store
