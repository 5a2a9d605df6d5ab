// Export passes over the segment files: JSON lines, raw bytes, and the IO window pass.
#include "store/export.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "filter/filter.hpp"
#include "filter/filter_choice.hpp"
#include "json/stream_writer.hpp"
#include "platform/held_folder.hpp"
#include "platform/random.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/export_file.hpp"
#include "store/segment_cache.hpp"
#include "store/segment_input.hpp"
#include "store/service_files.hpp"

namespace zub::store {

namespace {

using base::CoreError;
using base::ErrorKind;

constexpr uint64_t kDefaultMaxData = 256;
constexpr uint64_t kMaxMaxData = 4096;

const char* extension_of(ExportFormat format) { return format == ExportFormat::Raw ? "zub" : "jsonl"; }
const char* reply_name_of(ExportFormat format) { return format == ExportFormat::Raw ? "raw" : "jsonl"; }

// Decodes every segment in order with one parser, so a record split across two files is
// decoded whole, and hands each record to `sink` with whether a gap lies before it (on this
// parser's watch). After a gap the parser starts afresh, as at the start of the cache: no
// record after it takes its time or speed from before it. The records view the block just
// read, so decoding copies and allocates nothing per record. A requester that has gone stops
// it before the next block. Returns the gaps it passed, one after the newest segment included.
template <typename Sink>
uint64_t for_each_cached_record(const Cache& cache, bool keep_payload, const ExportContext& context, Sink&& sink) {
  const proto::ParserOptions options{keep_payload, false, true};
  proto::RecordParser parser(options);
  proto::ChunkRecords records;
  bool since_gap = false;
  const auto finish = [&] {
    records.clear();
    parser.finish(records);
    for (const proto::CaptureRecord& record : records) sink(record, since_gap);
  };
  std::vector<uint8_t> block;
  uint64_t gaps = 0;
  for (const SegmentToRead& segment : cache.segments_to_read()) {
    if (segment.after_gap) {
      finish();
      parser = proto::RecordParser(options);
      since_gap = true;
      ++gaps;
    }
    SegmentInput input(segment, context);
    for (std::span<const uint8_t> bytes = input.next(block); !bytes.empty(); bytes = input.next(block)) {
      stop_if_requester_gone(context.requester_gone);
      records.clear();
      parser.parse(bytes, records);
      for (const proto::CaptureRecord& record : records) sink(record, since_gap);
    }
  }
  finish();
  if (cache.gap_after_newest()) ++gaps;
  return gaps;
}

// The requester's destination, or a new file in the cache's exports folder, which is judged and
// held (a capture goes into no other user's folder).
ExportTarget output_target(const Cache& cache, const ExportRequest& request, ExportFormat format,
                           const ExportContext& context) {
  if (request.dest && !base::trim_unicode_space(*request.dest).empty()) {
    return ExportTarget{std::filesystem::path(*request.dest), nullptr};
  }
  std::shared_ptr<const platform::HeldFolder> folder = cache.exports_folder();
  const uint64_t ms = context.epoch->elapsed_ms(context.now());
  const std::string suffix = context.random_suffix ? context.random_suffix() : platform::random_hex(4);
  // Named where the folder is now: its old name may lead elsewhere by now.
  std::filesystem::path path =
      folder->current_path() / fmt::format("export-{}-{}.{}", ms, suffix, extension_of(format));
  return ExportTarget{std::move(path), std::move(folder)};
}

struct JsonlSelection {
  const std::optional<IoTrigger>& trigger;
  const std::vector<IoWindow>& windows;
  const std::optional<filter::CompiledFilter>& filter;
  std::optional<uint64_t> since_ts;
  bool include_events;
};

bool jsonl_selects(const JsonlSelection& s, const proto::CaptureRecord& record) {
  const std::optional<uint64_t> ts = record_timestamp(record);
  const bool edge = s.trigger && io_edge_matches(*s.trigger, record);
  if (!edge) {
    if (!record.is_transaction() && !s.include_events) return false;
    if (s.trigger && (!ts || !in_windows(s.windows, *ts))) return false;
    if (s.filter && record.is_transaction() && !filter::eval_filter(*s.filter, record.transaction())) return false;
  }
  return !(s.since_ts && ts && *ts < *s.since_ts);
}

// Whether the record has no time only because a gap took its time base: a transaction or bus
// event decoded after a gap and before the next sync record. (Other kinds carry no time at all.)
bool time_lost_at_gap(const proto::CaptureRecord& record, bool since_gap) {
  if (!since_gap || record_timestamp(record)) return false;
  return record.kind() == proto::RecordKind::Transaction || record.kind() == proto::RecordKind::Bus;
}

// The records whose time a gap took, held with every record behind them until the next record
// with a time: the times around them then show whether they lie before since_ts. Records lie in
// the stream in time order, so one before a time below since_ts lies before since_ts too; one
// without a time after it (the end of the cache) is kept, as a record without a time always was.
// Bounded by the board's sync records, which come far more often than a 24-bit time wraps.
class HeldForTime {
 public:
  explicit HeldForTime(std::optional<uint64_t> since_ts) : since_ts_(since_ts) {}

  // Passes `record` to `emit` now, or once the records held before it are judged.
  template <typename Emit>
  void take(const proto::CaptureRecord& record, bool since_gap, Emit&& emit) {
    const bool lost = since_ts_ && time_lost_at_gap(record, since_gap);
    if (!lost && held_.empty()) {
      emit(record);
      return;
    }
    if (const std::optional<uint64_t> ts = record_timestamp(record)) {
      release(*ts < *since_ts_, emit);
      emit(record);
      return;
    }
    held_.push_back(Held{record, lost});
  }

  // The end of the records: what is still held is kept.
  template <typename Emit>
  void finish(Emit&& emit) {
    release(false, emit);
  }

 private:
  struct Held {
    proto::CaptureRecord record;  // a copy, which owns its bytes
    bool time_lost;
  };

  template <typename Emit>
  void release(bool before_since, Emit& emit) {
    for (const Held& held : held_) {
      if (!(held.time_lost && before_since)) emit(held.record);
    }
    held_.clear();
  }

  std::optional<uint64_t> since_ts_;
  std::vector<Held> held_;
};

// One JSON line, its view numbered `seq`, written in place in the output's buffer.
void write_jsonl_record(json::StreamWriter& writer, ExportOutput& output, const proto::CaptureRecord& record,
                        size_t max_data, uint64_t seq) {
  proto::write_record_json(writer, record, max_data, seq);
  output.buffer().push_back('\n');
  output.flush_if_full();
}

// The record's stream bytes as the board sent them. Returns how many.
size_t write_raw_record(ExportOutput& output, const proto::CaptureRecord& record) {
  output.write(std::span<const uint8_t>(record.raw().data(), record.raw().size()));
  return record.raw().size();
}

struct JsonlWritten {
  uint64_t lines;
  uint64_t bytes;
  uint64_t gaps;
};

JsonlWritten jsonl_pass(const Cache& cache, const ExportTarget& target, const ExportRequest& request,
                    const std::optional<IoTrigger>& trigger, const std::optional<filter::CompiledFilter>& filter,
                    const ExportContext& context) {
  const size_t max_data = static_cast<size_t>(std::min(request.max_data.value_or(kDefaultMaxData), kMaxMaxData));
  if (!target.folder) create_parent_folder(target.path);
  std::vector<IoWindow> windows;
  if (trigger) windows = collect_io_windows(cache, *trigger, context);
  ExportOutput output(cache, target, context);
  const JsonlSelection selection{trigger, windows, filter, request.since_ts, request.include_events};
  uint64_t seq = 0;
  json::StreamWriter writer(output.buffer());
  const auto emit = [&](const proto::CaptureRecord& record) {
    if (jsonl_selects(selection, record)) write_jsonl_record(writer, output, record, max_data, ++seq);
  };
  HeldForTime held(request.since_ts);
  const uint64_t gaps = for_each_cached_record(
      cache, true, context, [&](const proto::CaptureRecord& record, bool since_gap) { held.take(record, since_gap, emit); });
  held.finish(emit);
  output.close();
  return {seq, output.bytes_written(), gaps};
}

struct RawWritten {
  uint64_t bytes;  // stream bytes
  uint64_t gaps;
};

RawWritten raw_pass(const Cache& cache, const ExportTarget& target, const std::optional<IoTrigger>& trigger,
                    const ExportContext& context) {
  if (!target.folder) create_parent_folder(target.path);
  ExportOutput output(cache, target, context);
  uint64_t bytes = 0;
  uint64_t gaps = 0;
  if (!trigger) {
    // Whole blocks of the output's size pass straight from the segment to the output.
    std::vector<uint8_t> block;
    for (const SegmentToRead& segment : cache.segments_to_read()) {
      if (segment.after_gap) ++gaps;
      SegmentInput input(segment, context, kExportBufferBytes);
      for (std::span<const uint8_t> data = input.next(block); !data.empty(); data = input.next(block)) {
        stop_if_requester_gone(context.requester_gone);
        output.write(data);
        bytes += data.size();
      }
    }
    if (cache.gap_after_newest()) ++gaps;
  } else {
    const std::vector<IoWindow> windows = collect_io_windows(cache, *trigger, context);
    gaps = for_each_cached_record(cache, false, context, [&](const proto::CaptureRecord& record, bool) {
      const std::optional<uint64_t> ts = record_timestamp(record);
      if (io_edge_matches(*trigger, record) || (ts && in_windows(windows, *ts))) bytes += write_raw_record(output, record);
    });
  }
  output.close();
  return {bytes, gaps};
}

uint64_t whole_ms(ExportEpoch::Clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

ExportFormat parse_export_format(std::string_view text) {
  const std::string lowered = base::ascii_lower(text);
  if (lowered == "jsonl" || lowered == "json") return ExportFormat::JsonLines;
  if (lowered == "raw" || lowered == "zub") return ExportFormat::Raw;
  throw CoreError(ErrorKind::Config, fmt::format("unknown export format `{}` (use raw or jsonl)", lowered));
}

uint64_t ExportEpoch::elapsed_ms(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!epoch_) epoch_ = now;
  return whole_ms(now - *epoch_);
}

ExportEpoch& process_export_epoch() {
  static ExportEpoch epoch;
  return epoch;
}

std::vector<IoWindow> collect_io_windows(const Cache& cache, const IoTrigger& trigger, const ExportContext& context) {
  std::vector<IoWindow> windows;
  for_each_cached_record(cache, false, context, [&](const proto::CaptureRecord& record, bool) {
    if (io_edge_matches(trigger, record)) windows.push_back(io_window_around(trigger, record.io().ts));
  });
  merge_windows(windows);
  return windows;
}

nlohmann::json export_cache(const Cache& cache, const config::CaptureConfig& config, const ExportRequest& request,
                            ExportFormat format, const ExportContext& context) {
  return export_cache(cache, filter::compile_saved_filter(config.sw_filter), request, format, context);
}

nlohmann::json export_cache(const Cache& cache, const filter::SavedFilter& saved_filter, const ExportRequest& request,
                            ExportFormat format, const ExportContext& context) {
  const filter::ChosenFilter filter = filter::choose_filter(request.filter, saved_filter);
  // Its segments went with it: an export would come out empty or cut short.
  if (cache.folder()->removed()) throw cache_folder_gone(cache);
  const ExportTarget target = output_target(cache, request, format, context);
  const std::filesystem::path& path = target.path;
  std::optional<IoTrigger> trigger;
  if (request.io_window && !is_empty_io_window(*request.io_window)) {
    trigger = io_trigger_from_query(*request.io_window);
  }
  if (!target.folder) refuse_destination_path(path);
  refuse_segment_destination(cache, path);
  refuse_service_destination(context.service_files, *cache.folder(), path);
  const auto start = context.now();

  nlohmann::json reply = nlohmann::json::object();
  reply["path"] = path.string();
  reply["format"] = reply_name_of(format);
  reply["filter"] = filter.text ? nlohmann::json(*filter.text) : nlohmann::json(nullptr);
  reply["io_window"] = io_window_json(request.io_window);
  if (format == ExportFormat::JsonLines) {
    const JsonlWritten written = jsonl_pass(cache, target, request, trigger, filter.compiled, context);
    reply["records"] = written.lines;
    // Counted as written: a pipe has no size to ask for afterwards.
    reply["bytes"] = written.bytes;
    reply["gaps"] = written.gaps;
  } else {
    const RawWritten written = raw_pass(cache, target, trigger, context);
    reply["records"] = nullptr;
    reply["bytes"] = written.bytes;
    reply["gaps"] = written.gaps;
    if (filter.text) reply["filter_ignored"] = true;
  }
  reply["elapsed_ms"] = whole_ms(context.now() - start);
  return reply;
}

}  // namespace zub::store
