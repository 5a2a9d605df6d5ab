// Export of a cache filled with generated traffic: both formats against the records that went
// in, with filters, a start time and IO windows; names, errors, and destinations that are
// cache segments.
#include "capture/export.hpp"

#include <unistd.h>  // chdir

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/cache_test_support.hpp"
#include "capture/cache_writer.hpp"
#include "capture/segment_cache.hpp"
#include "filter/filter.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::capture {
namespace {

namespace fs = std::filesystem;
using core::ErrorKind;
using proto::CaptureRecord;
using test::kMiB;
using Clock = ExportEpoch::Clock;

// The first timestamp of the generated traffic; since_ts below is counted from it.
constexpr uint64_t kStartTicks = uint64_t{1} << 36;

// Runs in another working folder while it lives.
class ScopedCwd {
 public:
  // The old working folder is saved before switching, so the destructor can return to it.
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  // Restoring uses the error_code overload because a throw from a destructor would end the
  // program; a failure to go back is ignored.
  ~ScopedCwd() {
    std::error_code ignored;
    fs::current_path(saved_, ignored);
  }

 private:
  fs::path saved_;
};

// Returns each line without its newline; a file that cannot be opened gives an empty list.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ExportTest : public ::testing::Test {
 protected:
  // Segments of 4 MiB make the 5 and 9 MiB fills span several segments; the quota is far above the
  // largest fill.
  void SetUp() override {
    CacheConfig config;
    config.quota_bytes = 1024 * kMiB;
    config.segment_bytes = 4 * kMiB;
    cache_ = open_cache(temp_.path() / "cache", config);
    // The context reads now_ whenever it needs the time, so a test moves time by changing now_
    // between exports.
    context_.now = [this] { return now_; };
    context_.epoch = &epoch_;
    // A fixed suffix makes default export names predictable, such as export-0-0badf00d.jsonl.
    context_.random_suffix = [] { return std::string("0badf00d"); };
  }

  // Generated traffic in batches that cut records anywhere, so some span two segments.
  void fill(uint64_t bytes) {
    traffic::TrafficOptions options;
    // A fixed seed gives the same traffic on every run, so the expected records are stable.
    options.seed = 7;
    options.start_ticks = kStartTicks;
    options.io_edge_rate = 12000;
    traffic::TrafficGenerator generator(options);
    while (stream_.size() < bytes) {
      traffic::Bytes chunk;
      // The odd chunk of 96 KiB + 3 bytes lets batch borders fall inside records.
      generator.next_chunk(chunk, 96 * 1024 + 3);
      handle_batch(*cache_, chunk);
      // stream_ keeps every byte handed to the cache, in order: the raw export must equal it, and
      // records_in parses it.
      stream_.insert(stream_.end(), chunk.begin(), chunk.end());
    }
    // More than one segment is required so every export crosses a segment border.
    ASSERT_GT(cache_->segment_paths().size(), 1u);
  }

  std::vector<CaptureRecord> records_in() const {
    proto::RecordParser parser(proto::ParserOptions{true, false, true});
    // The whole stream is parsed in one go, so the expected records do not depend on where the
    // batches were cut.
    std::vector<CaptureRecord> records = parser.parse(stream_);
    parser.finish(records);
    return records;
  }

  nlohmann::json run(ExportRequest request, const CaptureConfig& config = {}) {
    // The format string is parsed here, as the export's caller would, so a bad name fails before
    // export_cache runs.
    return export_cache(*cache_, config, request, parse_export_format(request.format), context_);
  }

  fs::path out(const char* name) const { return temp_.path() / name; }

  zub::test::TempDir temp_;
  std::shared_ptr<Cache> cache_;
  std::vector<uint8_t> stream_;
  // Five hours after the clock's epoch; only differences from the first export's time matter to
  // the default names.
  Clock::time_point now_{std::chrono::hours(5)};
  // The epoch is held by the fixture, so default names count milliseconds from the first export of
  // the test.
  ExportEpoch epoch_;
  ExportContext context_;
};

// Whether `ts` lies in the window of any matching edge, seen from the edges: some edge time e
// has ts - after <= e <= ts + before. Needs no merging.
class EdgeOracle {
 public:
  // Keeps the timestamps of the records that match the trigger, sorted for the binary search in
  // near.
  EdgeOracle(const std::vector<CaptureRecord>& records, const IoTrigger& trigger) : trigger_(trigger) {
    for (const CaptureRecord& r : records) {
      if (io_edge_matches(trigger, r)) edges_.push_back(r.io().ts);
    }
    std::sort(edges_.begin(), edges_.end());
  }
  // Example: with ts 100, after_ticks 30 and before_ticks 10, the first edge at or above 70 is
  // found, and the answer is true when that edge is at most 110.
  bool near(uint64_t ts) const {
    // Clamped at zero so a timestamp smaller than after_ticks does not wrap around.
    const uint64_t low = ts > trigger_.after_ticks ? ts - trigger_.after_ticks : 0;
    // Clamped at the top so ts + before_ticks cannot overflow.
    const uint64_t high = trigger_.before_ticks > UINT64_MAX - ts ? UINT64_MAX : ts + trigger_.before_ticks;
    auto it = std::lower_bound(edges_.begin(), edges_.end(), low);
    return it != edges_.end() && *it <= high;
  }
  size_t edges() const { return edges_.size(); }

 private:
  IoTrigger trigger_;
  std::vector<uint64_t> edges_;
};

TEST_F(ExportTest, JsonLinesHoldTheSelectedRecordsInOrder) {
  fill(5 * kMiB);
  const std::vector<CaptureRecord> in = records_in();
  const proto::CompiledFilter nak = proto::compile_filter("resp == NAK");
  const IoWindowQuery window{20, 40, 0, "rising"};
  // The oracle and the trigger come from the same query, so the expected windows match the
  // export's own.
  const EdgeOracle edges(in, io_trigger_from_query(window));
  const IoTrigger trigger = io_trigger_from_query(window);
  // Enough edges are required for the window rows to test something.
  ASSERT_GT(edges.edges(), 10u);
  // 60 ticks per microsecond times 50,000 microseconds, that is 3,000,000 ticks past the first
  // timestamp.
  const uint64_t since = kStartTicks + 60 * 50'000;  // 50 ms in
  auto ts_of = [](const CaptureRecord& r) { return record_timestamp(r); };

  // saved_filter becomes the config's software filter, reply_filter is the filter the reply must
  // report (null when none applies), max_data is the payload cut used for the expected lines, and
  // expected picks the records that must appear.
  struct Row {
    const char* name;
    ExportRequest request;
    std::optional<std::string> saved_filter;
    nlohmann::json reply_filter;
    size_t max_data;
    std::function<bool(const CaptureRecord&)> expected;
  };
  // Each row starts from a jsonl request and changes only the fields it tests.
  auto req = [](std::function<void(ExportRequest&)> edit) {
    ExportRequest r;
    r.format = "jsonl";
    edit(r);
    return r;
  };
  // Without include_events only transactions appear; the default payload cut is 256 bytes, and a
  // request for 9000 shows up as 4096-byte payloads.
  const std::vector<Row> rows = {
      {"everything", req([](ExportRequest& r) { r.include_events = true; }), std::nullopt, nullptr, 256,
       [](const CaptureRecord&) { return true; }},
      {"transactions, short payloads", req([](ExportRequest& r) { r.max_data = 16; }), std::nullopt, nullptr, 16,
       [](const CaptureRecord& r) { return r.is_transaction(); }},
      {"request filter with blanks", req([](ExportRequest& r) { r.filter = " resp == NAK "; }), std::nullopt,
       " resp == NAK ", 256, [&](const CaptureRecord& r) { return r.is_transaction() && nak.matches(r.transaction()); }},
      {"saved filter, events pass it", req([](ExportRequest& r) { r.include_events = true; }), "resp == NAK",
       "resp == NAK", 256,
       [&](const CaptureRecord& r) { return !r.is_transaction() || nak.matches(r.transaction()); }},
      {"blank request filter beats the saved one", req([](ExportRequest& r) { r.filter = "  "; }), "resp == NAK",
       nullptr, 256, [](const CaptureRecord& r) { return r.is_transaction(); }},
      {"since_ts keeps records without a time",
       req([&](ExportRequest& r) {
         r.since_ts = since;
         r.include_events = true;
         r.max_data = 9000;
       }),
       std::nullopt, nullptr, 4096,
       [&](const CaptureRecord& r) { return !ts_of(r) || *ts_of(r) >= since; }},
      {"IO window, matching edges without events", req([&](ExportRequest& r) { r.io_window = window; }), std::nullopt,
       nullptr, 256,
       [&](const CaptureRecord& r) {
         if (io_edge_matches(trigger, r)) return true;
         return r.is_transaction() && ts_of(r) && edges.near(*ts_of(r));
       }},
      {"IO window with events and filter",
       req([&](ExportRequest& r) {
         r.io_window = window;
         r.include_events = true;
         r.filter = "resp == NAK";
       }),
       std::nullopt, "resp == NAK", 256,
       [&](const CaptureRecord& r) {
         if (io_edge_matches(trigger, r)) return true;
         if (!ts_of(r) || !edges.near(*ts_of(r))) return false;
         return !r.is_transaction() || nak.matches(r.transaction());
       }},
      {"all-default window is no trigger",
       req([](ExportRequest& r) { r.io_window = IoWindowQuery{}; }), std::nullopt, nullptr, 256,
       [](const CaptureRecord& r) { return r.is_transaction(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureConfig config;
    // Rows without a saved filter set nullopt, so no software filter comes from the config.
    config.sw_filter = row.saved_filter;
    ExportRequest request = row.request;
    request.dest = out("out.jsonl").string();
    const nlohmann::json reply = run(request, config);

    // Lines are built from the records in stream order and renumbered: seq counts only the written
    // lines, from 1.
    std::vector<std::string> expected;
    for (const CaptureRecord& r : in) {
      if (!row.expected(r)) continue;
      nlohmann::json line = proto::record_to_json(r, row.max_data);
      line["seq"] = expected.size() + 1;
      expected.push_back(line.dump());
    }
    // At least ten lines are required, so no row can pass on an empty or tiny result.
    ASSERT_GT(expected.size(), 10u);
    const std::vector<std::string> lines = read_lines(out("out.jsonl"));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
    EXPECT_EQ(reply["records"], expected.size());
    // The reported byte count is the file's size on disk.
    EXPECT_EQ(reply["bytes"], fs::file_size(out("out.jsonl")));
    EXPECT_EQ(reply["format"], "jsonl");
    EXPECT_EQ(reply["filter"], row.reply_filter);
    EXPECT_EQ(reply["io_window"], io_window_json(row.request.io_window));
    EXPECT_EQ(reply["path"], out("out.jsonl").string());
    EXPECT_FALSE(reply.contains("filter_ignored"));
    // Export files are created readable and writable by their owner only.
    EXPECT_EQ(test::mode_of(out("out.jsonl")), 0600u);
  }
}

TEST_F(ExportTest, RawCopiesTheStreamOrTheWindowedRecords) {
  fill(9 * kMiB);
  ExportRequest request;
  request.format = "raw";
  request.dest = out("all.zub").string();
  nlohmann::json reply = run(request);
  // With no window, the raw export is the cached stream byte for byte, and the reply gives no
  // record count.
  EXPECT_EQ(test::read_bytes(out("all.zub")), stream_);
  EXPECT_EQ(reply["bytes"], stream_.size());
  EXPECT_EQ(reply["records"], nullptr);
  EXPECT_EQ(reply["format"], "raw");
  EXPECT_FALSE(reply.contains("filter_ignored"));

  // A filter is compiled but plays no part.
  request.filter = "addr == 1";
  request.include_events = false;
  reply = run(request);
  EXPECT_EQ(test::read_bytes(out("all.zub")), stream_);
  EXPECT_EQ(reply["filter_ignored"], true);
  EXPECT_EQ(reply["filter"], "addr == 1");

  // Raw windows copy the raw bytes of the matching edge records and of every record near an edge,
  // events included even though include_events is false.
  const IoWindowQuery window{5, 5, std::nullopt, "falling"};
  const IoTrigger trigger = io_trigger_from_query(window);
  const std::vector<CaptureRecord> in = records_in();
  const EdgeOracle edges(in, trigger);
  std::vector<uint8_t> expected;
  for (const CaptureRecord& r : in) {
    const std::optional<uint64_t> ts = record_timestamp(r);
    if (io_edge_matches(trigger, r) || (ts && edges.near(*ts))) {
      expected.insert(expected.end(), r.raw().begin(), r.raw().end());
    }
  }
  // The window must select something, or comparing the files would prove nothing.
  ASSERT_FALSE(expected.empty());
  request.io_window = window;
  request.dest = out("window.zub").string();
  reply = run(request);
  EXPECT_EQ(test::read_bytes(out("window.zub")), expected);
  EXPECT_EQ(reply["bytes"], expected.size());
  EXPECT_EQ(reply["io_window"], io_window_json(window));
}

TEST(ExportFormatTest, NamesAndRefusals) {
  // Names are matched without regard to case: jsonl and json give JSON lines, zub and raw give
  // raw.
  EXPECT_EQ(parse_export_format("JSONL"), ExportFormat::JsonLines);
  EXPECT_EQ(parse_export_format("Json"), ExportFormat::JsonLines);
  EXPECT_EQ(parse_export_format("ZUB"), ExportFormat::Raw);
  EXPECT_EQ(parse_export_format("raw"), ExportFormat::Raw);
  // Blanks are not trimmed from the name, and the error shows the name lowercased, as CSV becoming
  // `csv` shows.
  EXPECT_CORE_ERROR(parse_export_format(" raw"), ErrorKind::Config, "unknown export format ` raw` (use raw or jsonl)");
  EXPECT_CORE_ERROR(parse_export_format("CSV"), ErrorKind::Config, "unknown export format `csv` (use raw or jsonl)");
}

TEST_F(ExportTest, DefaultNamesCountFromTheFirstExportAndEmptyCacheGivesEmptyFiles) {
  ExportRequest request;
  request.format = "jsonl";
  // With no destination, the file goes under the cache's exports folder, named after the
  // milliseconds since the epoch and the fixed suffix.
  nlohmann::json reply = run(request);
  const fs::path first = temp_.path() / "cache" / "exports" / "export-0-0badf00d.jsonl";
  EXPECT_EQ(reply["path"], first.string());
  EXPECT_EQ(reply["records"], 0);
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(fs::file_size(first), 0u);
  EXPECT_EQ(test::mode_of(first), 0600u);
  // The exports folder is made with mode 0700.
  EXPECT_EQ(test::mode_of(first.parent_path()), 0700u);

  // 1,234,900 microseconds is 1234.9 ms; the name keeps the whole milliseconds, 1234.
  now_ += std::chrono::microseconds(1'234'900);
  request.format = "zub";
  // A destination of only blanks counts as none and gives the default name.
  request.dest = " \t";  // blank: the default name
  reply = run(request);
  const fs::path second = temp_.path() / "cache" / "exports" / "export-1234-0badf00d.zub";
  EXPECT_EQ(reply["path"], second.string());
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(fs::file_size(second), 0u);

  // A clock that reads earlier than the epoch counts as 0.
  now_ -= std::chrono::hours(1);
  // The epoch's elapsed time never goes below zero.
  EXPECT_EQ(epoch_.elapsed_ms(now_), 0u);

  // A destination with a leading blank is taken as it is.
  ScopedCwd cwd(temp_.path());
  request.dest = " named.zub";
  reply = run(request);
  EXPECT_EQ(reply["path"], " named.zub");
  EXPECT_TRUE(fs::exists(temp_.path() / " named.zub"));
}

TEST_F(ExportTest, BadFilterOrWindowFailsBeforeAnyFile) {
  fill(5 * kMiB);
  struct Row {
    const char* name;
    ExportRequest request;
    CaptureConfig config;
    const char* message;
  };
  CaptureConfig saved_bad;
  saved_bad.sw_filter = "addr ==";
  // The expected message comes from compiling the same bad text and adding the prefix the export
  // uses; if it ever compiled, the string "compiles" would make every filter row fail.
  const std::string filter_error = [] {
    try {
      proto::compile_filter("addr ==");
    } catch (const core::CoreError& error) {
      return "software filter: " + error.message();
    }
    return std::string("compiles");
  }();
  for (const char* format : {"jsonl", "raw"}) {
    const std::vector<Row> rows = {
        {"request filter", ExportRequest{format, "addr ==", {}, false, {}, {}, {}}, {}, filter_error.c_str()},
        {"saved filter", ExportRequest{format, {}, {}, false, {}, {}, {}}, saved_bad, filter_error.c_str()},
        {"channel", ExportRequest{format, {}, {}, false, {}, IoWindowQuery{0, 0, 3, {}}, {}}, {},
         "IO channel must be 0 or 1"},
        {"edge", ExportRequest{format, {}, {}, false, {}, IoWindowQuery{1, 0, {}, "up"}, {}}, {},
         "unknown IO edge `up` (use rising, falling or any)"},
    };
    // Each row is copied so its destination can be set.
    for (Row row : rows) {
      SCOPED_TRACE(std::string(format) + " " + row.name);
      // The destination sits in a folder that does not exist; it must still not exist afterwards,
      // so nothing was made before the checks failed.
      row.request.dest = out("never/out").string();
      EXPECT_CORE_ERROR(run(row.request, row.config), ErrorKind::Config, row.message);
      EXPECT_FALSE(fs::exists(out("never")));
    }
  }
}

TEST_F(ExportTest, DestinationThatIsASegmentIsRefusedUntouched) {
  fill(9 * kMiB);
  const std::vector<fs::path> segments = cache_->segment_paths();
  // The first segment is a full one and the last is the one being written; a hard link and a
  // symlink give each a second name.
  const fs::path sealed = segments.front();
  const fs::path active = segments.back();
  fs::create_hard_link(sealed, out("hard-link"));
  fs::create_symlink(active, out("sym-link"));
  const std::vector<uint8_t> sealed_before = test::read_bytes(sealed);
  const std::vector<uint8_t> active_before = test::read_bytes(active);
  const std::string relative = sealed.filename().string();
  const std::string dotted = (sealed.parent_path() / "." / relative).string();

  // Switching into the segment folder lets the bare file name and the dotted path reach the same
  // segment.
  ScopedCwd cwd(sealed.parent_path());
  for (const char* format : {"jsonl", "raw"}) {
    for (const std::string& dest : {sealed.string(), active.string(), out("hard-link").string(),
                                    out("sym-link").string(), relative, dotted}) {
      SCOPED_TRACE(std::string(format) + " " + dest);
      // The check must hold for plain and windowed exports alike.
      for (const bool windowed : {false, true}) {
        ExportRequest request;
        request.format = format;
        request.dest = dest;
        if (windowed) request.io_window = IoWindowQuery{1, 1, {}, {}};
        EXPECT_CORE_ERROR(run(request), ErrorKind::Config,
                          "export destination `" + dest + "` is a cache segment");
      }
    }
  }
  // The refused exports left both segments byte for byte as they were.
  EXPECT_EQ(test::read_bytes(sealed), sealed_before);
  EXPECT_EQ(test::read_bytes(active), active_before);

  // The same folder under another file name is fine.
  ExportRequest request;
  request.format = "raw";
  request.dest = "copy.zub";
  // A new file next to the segments is allowed, and the raw copy holds the whole stream.
  EXPECT_EQ(run(request)["bytes"], stream_.size());
}

// The failure of a write shows whenever it happens: in the middle of a large export or when
// the last short block goes out.
TEST_F(ExportTest, DestinationThatRefusesWritesFailsWithTheSystemsError) {
  fill(5 * kMiB);
  struct Row {
    const char* name;
    const char* format;
    std::optional<std::string> filter;
    std::optional<IoWindowQuery> window;
  };
  // Each format is tried once with a large output and once with a small one, so a failure must
  // show both in the middle of the export and on the final short write.
  const Row rows[] = {
      {"JSON lines, many blocks", "jsonl", std::nullopt, std::nullopt},
      {"JSON lines, a few lines", "jsonl", "type == SETUP", std::nullopt},
      {"raw, many blocks", "raw", std::nullopt, std::nullopt},
      {"raw, a few records", "raw", std::nullopt, IoWindowQuery{0, 0, 0, "rising"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExportRequest request;
    request.format = row.format;
    request.filter = row.filter;
    request.io_window = row.window;
    request.include_events = true;
    // Every write to /dev/full fails with ENOSPC, whose system text the error must carry.
    request.dest = "/dev/full";
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, "No space left on device");
  }
}

TEST_F(ExportTest, SegmentGoneAfterListingFailsAndLeavesThePartialFile) {
  fill(9 * kMiB);
  const std::vector<fs::path> segments = cache_->segment_paths();
  // The cache is not told of the removal, so the export still tries to read the removed second
  // segment.
  fs::remove(segments[1]);
  for (const char* format : {"jsonl", "raw"}) {
    SCOPED_TRACE(format);
    ExportRequest request;
    request.format = format;
    request.dest = out("partial").string();
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, "No such file or directory");
    // The first segment's data was written before the failure, and the partial file is left in
    // place.
    EXPECT_GT(fs::file_size(out("partial")), 0u);
  }
}

}  // namespace
}  // namespace zub::capture
