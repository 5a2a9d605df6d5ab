// Export of a cache filled with generated traffic: both formats against the records that went
// in, with filters, a start time and IO windows; names, errors, and destinations that are
// cache segments, the service's own files or places no file can be written.
#include "store/export.hpp"

#include <sys/stat.h>  // mkfifo
#include <unistd.h>    // chdir, geteuid

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filter/filter.hpp"
#include "platform/data_dir.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/cache_test_support.hpp"
#include "store/cache_writer.hpp"
#include "store/export_file.hpp"
#include "store/segment_cache.hpp"
#include "store/segment_input.hpp"
#include "store/service_files.hpp"
#include "support/expect_core_error.hpp"
#include "support/fifo_reader.hpp"
#include "support/foreign_folder.hpp"
#include "support/files.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::store {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using proto::CaptureRecord;
using test::kMiB;
using zub::test::ScopedCwd;
using Clock = ExportEpoch::Clock;

constexpr uint64_t kStartTicks = uint64_t{1} << 36;

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    open_test_cache();
    context_.now = [this] { return now_; };
    context_.epoch = &epoch_;
    context_.random_suffix = [] { return std::string("0badf00d"); };
  }

  // The cache folder opened (again) as a cache of small segments.
  void open_test_cache() {
    config::CacheConfig config;
    config.quota_bytes = 1024 * kMiB;
    config.segment_bytes = 4 * kMiB;
    cache_ = open_cache(temp_.path() / "cache", config);
  }

  // Generated traffic in batches that cut records anywhere, so some span two segments.
  void fill(uint64_t bytes) {
    traffic::TrafficOptions options;
    options.seed = 7;
    options.start_ticks = kStartTicks;
    options.io_edge_rate = 12000;
    traffic::TrafficGenerator generator(options);
    while (stream_.size() < bytes) {
      traffic::Bytes chunk;
      generator.next_chunk(chunk, 96 * 1024 + 3);
      handle_batch(*cache_, chunk);
      stream_.insert(stream_.end(), chunk.begin(), chunk.end());
    }
    ASSERT_GT(cache_->segment_paths().size(), 1u);
  }

  std::vector<CaptureRecord> records_in() const {
    proto::RecordParser parser(proto::ParserOptions{true, false, true});
    std::vector<CaptureRecord> records = parser.parse(stream_);
    parser.finish(records);
    return records;
  }

  nlohmann::json run(ExportRequest request, const config::CaptureConfig& config = {}) {
    return export_cache(*cache_, config, request, parse_export_format(request.format), context_);
  }

  fs::path out(const char* name) const { return temp_.path() / name; }

  zub::test::TempDir temp_;
  std::shared_ptr<Cache> cache_;
  std::vector<uint8_t> stream_;
  Clock::time_point now_{std::chrono::hours(5)};
  ExportEpoch epoch_;
  ExportContext context_;
};

// Whether `ts` lies in the window of any matching edge, seen from the edges: some edge time e
// has ts - after <= e <= ts + before. Needs no merging.
class EdgeOracle {
 public:
  EdgeOracle(const std::vector<CaptureRecord>& records, const IoTrigger& trigger) : trigger_(trigger) {
    for (const CaptureRecord& r : records) {
      if (io_edge_matches(trigger, r)) edges_.push_back(r.io().ts);
    }
    std::sort(edges_.begin(), edges_.end());
  }
  bool near(uint64_t ts) const {
    const uint64_t low = ts > trigger_.after_ticks ? ts - trigger_.after_ticks : 0;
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
  const filter::CompiledFilter nak = filter::compile_filter("resp == NAK");
  const IoWindowQuery window{20, 40, 0, "rising"};
  const EdgeOracle edges(in, io_trigger_from_query(window));
  const IoTrigger trigger = io_trigger_from_query(window);
  ASSERT_GT(edges.edges(), 10u);
  const uint64_t since = kStartTicks + 60 * 50'000;  // 50 ms in
  auto ts_of = [](const CaptureRecord& r) { return record_timestamp(r); };

  struct Row {
    const char* name;
    ExportRequest request;
    std::optional<std::string> saved_filter;
    nlohmann::json reply_filter;
    size_t max_data;
    std::function<bool(const CaptureRecord&)> expected;
  };
  auto req = [](std::function<void(ExportRequest&)> edit) {
    ExportRequest r;
    r.format = "jsonl";
    edit(r);
    return r;
  };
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
    config::CaptureConfig config;
    config.sw_filter = row.saved_filter;
    ExportRequest request = row.request;
    request.dest = out("out.jsonl").string();
    const nlohmann::json reply = run(request, config);

    std::vector<std::string> expected;
    for (const CaptureRecord& r : in) {
      if (!row.expected(r)) continue;
      nlohmann::json line = proto::record_to_json(r, row.max_data);
      line["seq"] = expected.size() + 1;
      expected.push_back(line.dump());
    }
    ASSERT_GT(expected.size(), 10u);
    const std::vector<std::string> lines = read_lines(out("out.jsonl"));
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], expected[i]) << "line " << i + 1;
    }
    EXPECT_EQ(reply["records"], expected.size());
    EXPECT_EQ(reply["bytes"], fs::file_size(out("out.jsonl")));
    EXPECT_EQ(reply["format"], "jsonl");
    EXPECT_EQ(reply["filter"], row.reply_filter);
    EXPECT_EQ(reply["io_window"], io_window_json(row.request.io_window));
    EXPECT_EQ(reply["path"], out("out.jsonl").string());
    EXPECT_FALSE(reply.contains("filter_ignored"));
    EXPECT_EQ(test::mode_of(out("out.jsonl")), 0600u);
  }
}

TEST_F(ExportTest, RawCopiesTheStreamOrTheWindowedRecords) {
  fill(9 * kMiB);
  ExportRequest request;
  request.format = "raw";
  request.dest = out("all.zub").string();
  nlohmann::json reply = run(request);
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
  ASSERT_FALSE(expected.empty());
  request.io_window = window;
  request.dest = out("window.zub").string();
  reply = run(request);
  EXPECT_EQ(test::read_bytes(out("window.zub")), expected);
  EXPECT_EQ(reply["bytes"], expected.size());
  EXPECT_EQ(reply["io_window"], io_window_json(window));
}

TEST(ExportFormatTest, NamesAndRefusals) {
  EXPECT_EQ(parse_export_format("JSONL"), ExportFormat::JsonLines);
  EXPECT_EQ(parse_export_format("Json"), ExportFormat::JsonLines);
  EXPECT_EQ(parse_export_format("ZUB"), ExportFormat::Raw);
  EXPECT_EQ(parse_export_format("raw"), ExportFormat::Raw);
  EXPECT_CORE_ERROR(parse_export_format(" raw"), ErrorKind::Config, "unknown export format ` raw` (use raw or jsonl)");
  EXPECT_CORE_ERROR(parse_export_format("CSV"), ErrorKind::Config, "unknown export format `csv` (use raw or jsonl)");
}

TEST_F(ExportTest, DefaultNamesCountFromTheFirstExportAndEmptyCacheGivesEmptyFiles) {
  ExportRequest request;
  request.format = "jsonl";
  nlohmann::json reply = run(request);
  const fs::path first = temp_.path() / "cache" / "exports" / "export-0-0badf00d.jsonl";
  EXPECT_EQ(reply["path"], first.string());
  EXPECT_EQ(reply["records"], 0);
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(fs::file_size(first), 0u);
  EXPECT_EQ(test::mode_of(first), 0600u);
  EXPECT_EQ(test::mode_of(first.parent_path()), 0700u);

  now_ += std::chrono::microseconds(1'234'900);
  request.format = "zub";
  request.dest = " \t";  // blank: the default name
  reply = run(request);
  const fs::path second = temp_.path() / "cache" / "exports" / "export-1234-0badf00d.zub";
  EXPECT_EQ(reply["path"], second.string());
  EXPECT_EQ(reply["bytes"], 0);
  EXPECT_EQ(fs::file_size(second), 0u);

  // A clock that reads earlier than the epoch counts as 0.
  now_ -= std::chrono::hours(1);
  EXPECT_EQ(epoch_.elapsed_ms(now_), 0u);

  // A destination with a leading blank is taken as it is.
  ScopedCwd cwd(temp_.path());
  request.dest = " named.zub";
  reply = run(request);
  EXPECT_EQ(reply["path"], " named.zub");
  EXPECT_TRUE(fs::exists(temp_.path() / " named.zub"));
}

// An exports folder open to others is refused and gets no file; a destination the user names
// is the user's choice, so one in a folder such as /tmp is written.
TEST_F(ExportTest, DefaultExportsFolderOpenToOthersIsRefusedButANamedDestinationAnywhereIsWritten) {
  const fs::path exports = temp_.path() / "cache" / "exports";
  zub::test::make_folder(exports, 0777);
  ExportRequest request;
  request.format = "jsonl";
  EXPECT_CORE_ERROR(run(request), ErrorKind::Config, zub::test::folder_refusal(exports, ::geteuid(), 0777));
  EXPECT_TRUE(fs::is_empty(exports));
  EXPECT_EQ(test::mode_of(exports), 0777u);

  const fs::path shared = temp_.path() / "shared";
  zub::test::make_folder(shared, 01777);
  request.dest = (shared / "x.jsonl").string();
  EXPECT_EQ(run(request)["path"], *request.dest);
  EXPECT_TRUE(fs::exists(*request.dest));
}

TEST_F(ExportTest, BadFilterOrWindowFailsBeforeAnyFile) {
  fill(5 * kMiB);
  struct Row {
    const char* name;
    ExportRequest request;
    config::CaptureConfig config;
    const char* message;
  };
  config::CaptureConfig saved_bad;
  saved_bad.sw_filter = "addr ==";
  // One that would compile, one byte beyond the length bound.
  const std::string too_long = "addr == 1 || dir == '" + std::string(16'363, 'x') + "'";
  ASSERT_EQ(too_long.size(), 16'385u);
  config::CaptureConfig saved_too_long;
  saved_too_long.sw_filter = too_long;
  const char* long_refusal = "software filter: filter error at column 16385: expression longer than 16384 bytes";
  const std::string filter_error = [] {
    try {
      filter::compile_filter("addr ==");
    } catch (const base::CoreError& error) {
      return "software filter: " + error.message();
    }
    return std::string("compiles");
  }();
  for (const char* format : {"jsonl", "raw"}) {
    const std::vector<Row> rows = {
        {"request filter", ExportRequest{format, "addr ==", {}, false, {}, {}, {}}, {}, filter_error.c_str()},
        {"saved filter", ExportRequest{format, {}, {}, false, {}, {}, {}}, saved_bad, filter_error.c_str()},
        {"request filter too long", ExportRequest{format, too_long, {}, false, {}, {}, {}}, {}, long_refusal},
        {"saved filter too long", ExportRequest{format, {}, {}, false, {}, {}, {}}, saved_too_long, long_refusal},
        {"channel", ExportRequest{format, {}, {}, false, {}, IoWindowQuery{0, 0, 3, {}}, {}}, {},
         "IO channel must be 0 or 1"},
        {"edge", ExportRequest{format, {}, {}, false, {}, IoWindowQuery{1, 0, {}, "up"}, {}}, {},
         "unknown IO edge `up` (use rising, falling or any)"},
    };
    for (Row row : rows) {
      SCOPED_TRACE(std::string(format) + " " + row.name);
      row.request.dest = out("never/out").string();
      EXPECT_CORE_ERROR(run(row.request, row.config), ErrorKind::Config, row.message);
      EXPECT_FALSE(fs::exists(out("never")));
    }
  }
}

TEST_F(ExportTest, DestinationThatIsASegmentIsRefusedUntouched) {
  fill(9 * kMiB);
  const std::vector<fs::path> segments = cache_->segment_paths();
  const fs::path sealed = segments.front();
  const fs::path active = segments.back();
  fs::create_hard_link(sealed, out("hard-link"));
  fs::create_symlink(active, out("sym-link"));
  const std::vector<uint8_t> sealed_before = test::read_bytes(sealed);
  const std::vector<uint8_t> active_before = test::read_bytes(active);
  const std::string relative = sealed.filename().string();
  const std::string dotted = (sealed.parent_path() / "." / relative).string();

  ScopedCwd cwd(sealed.parent_path());
  for (const char* format : {"jsonl", "raw"}) {
    for (const std::string& dest : {sealed.string(), active.string(), out("hard-link").string(),
                                    out("sym-link").string(), relative, dotted}) {
      SCOPED_TRACE(std::string(format) + " " + dest);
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
  EXPECT_EQ(test::read_bytes(sealed), sealed_before);
  EXPECT_EQ(test::read_bytes(active), active_before);

  // The same folder under another file name is fine.
  ExportRequest request;
  request.format = "raw";
  request.dest = "copy.zub";
  EXPECT_EQ(run(request)["bytes"], stream_.size());
}

// The token above all: overwritten, the next command cannot read it and starts a second service.
TEST_F(ExportTest, DestinationThatIsAServiceFileIsRefusedUntouched) {
  fill(5 * kMiB);
  const fs::path data_dir = temp_.path() / "data";
  const std::vector<fs::path> files = {platform::token_path(data_dir), platform::port_path(data_dir),
                                       platform::pid_path(data_dir),   platform::lock_path(data_dir),
                                       data_dir / "config.json",       platform::log_path(data_dir),
                                       temp_.path() / "cache" / platform::kCacheLockFileName};
  std::vector<std::vector<uint8_t>> before;
  for (const fs::path& file : files) {
    fs::create_directories(file.parent_path());
    zub::test::write_file(file, "kept " + file.filename().string() + "\n");
    before.push_back(test::read_bytes(file));
  }
  fs::create_hard_link(platform::token_path(data_dir), out("token-link"));
  fs::create_symlink(data_dir / "config.json", out("config-link"));
  context_.service_files = service_files(data_dir);

  ScopedCwd cwd(data_dir / "state");
  std::vector<std::string> dests;
  for (const fs::path& file : files) dests.push_back(file.string());
  for (const char* other : {"token-link", "config-link"}) dests.push_back(out(other).string());
  for (const char* relative : {"token", "./service.pid", "../config.json", "../logs/service.log"}) dests.push_back(relative);
  for (const char* format : {"jsonl", "raw"}) {
    for (const std::string& dest : dests) {
      SCOPED_TRACE(std::string(format) + " " + dest);
      ExportRequest request;
      request.format = format;
      request.dest = dest;
      EXPECT_CORE_ERROR(run(request), ErrorKind::Config, "export destination `" + dest + "` is a service file");
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(test::read_bytes(files[i]), before[i]);
  }

  // Another file of the state folder's is listed as it is when the export asks.
  zub::test::write_file(data_dir / "state" / "service.port.tmp-00000000", "1\n");
  context_.service_files = service_files(data_dir);
  ExportRequest request;
  request.format = "raw";
  request.dest = "service.port.tmp-00000000";
  EXPECT_CORE_ERROR(run(request), ErrorKind::Config,
                    "export destination `service.port.tmp-00000000` is a service file");
  // Beside them, under a name of its own, an export is fine.
  request.dest = "../export.zub";
  EXPECT_EQ(run(request)["bytes"], stream_.size());
}

// The check runs on the file the export opened: a destination swapped for a link to the token
// after the path was looked at, or a service file that did not exist yet, is refused all the
// same, the token whole and no new file left behind.
TEST_F(ExportTest, ServiceFileIsRecognisedOnTheOpenedFile) {
  fill(5 * kMiB);
  const fs::path data_dir = temp_.path() / "data";
  const fs::path token = platform::token_path(data_dir);
  fs::create_directories(token.parent_path());
  zub::test::write_file(token, "kept token\n");
  const std::vector<uint8_t> token_before = test::read_bytes(token);
  context_.service_files = service_files(data_dir);

  // The window pass runs between the look at the path and the open; the swap happens there.
  fs::create_symlink(token, out("token-link"));
  const std::string swapped = out("swapped.jsonl").string();
  int asks = 0;
  context_.requester_gone = [&] {
    if (asks++ == 0) fs::rename(out("token-link"), swapped);
    return false;
  };
  ExportRequest request;
  request.format = "jsonl";
  request.dest = swapped;
  request.io_window = IoWindowQuery{5, 5, std::nullopt, "any"};
  EXPECT_CORE_ERROR(run(request), ErrorKind::Config, "export destination `" + swapped + "` is a service file");
  EXPECT_EQ(test::read_bytes(token), token_before);
  context_.requester_gone = {};

  // config.json before the first save, and the log before its first line.
  for (const fs::path& missing : {data_dir / "config.json", platform::log_path(data_dir)}) {
    for (const char* format : {"jsonl", "raw"}) {
      SCOPED_TRACE(std::string(format) + " " + missing.string());
      fs::create_directories(missing.parent_path());
      request = ExportRequest{};
      request.format = format;
      request.dest = missing.string();
      EXPECT_CORE_ERROR(run(request), ErrorKind::Config,
                        "export destination `" + missing.string() + "` is a service file");
      EXPECT_FALSE(fs::exists(missing));
    }
  }
}

// The failure of a write shows whenever it happens, naming the file: in the middle of a large
// export or when the last short block goes out.
TEST_F(ExportTest, DestinationThatRefusesWritesFailsWithTheSystemsError) {
  fill(5 * kMiB);
  struct Row {
    const char* name;
    const char* format;
    std::optional<std::string> filter;
    std::optional<IoWindowQuery> window;
  };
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
    request.dest = "/dev/full";
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, "cannot write /dev/full: No space left on device");
  }
}

// A destination that cannot be a file, or whose folder cannot be made, is named in the error
// with the reason, and nothing around it changes: no folder is made for a name that can only
// be a folder.
TEST_F(ExportTest, DestinationThatCannotBeWrittenIsNamedWithTheReason) {
  fill(5 * kMiB);
  const fs::path place = out("place");
  fs::create_directories(place / "folder");
  fs::create_directory_symlink(place / "folder", place / "folder-link");
  zub::test::write_file(place / "plain", "kept\n");
  const std::string folder = (place / "folder").string();
  const std::string link = (place / "folder-link").string();
  const std::string missing = (place / "missing").string();
  const std::string plain = (place / "plain").string();
  struct Row {
    const char* name;
    std::string dest;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"a folder", folder, "cannot write " + folder + ": it is a folder"},
      {"a folder, with a slash", folder + "/", "cannot write " + folder + "/: it is a folder"},
      {"a link to a folder", link, "cannot write " + link + ": it is a folder"},
      {"a missing folder, by its slash", missing + "/", "cannot write " + missing + "/: it is a folder"},
      {"under a file", plain + "/out.jsonl",
       "cannot create folder " + plain + " for " + plain + "/out.jsonl: a file of that name exists"},
      {"deeper under a file", plain + "/sub/out.jsonl",
       "cannot create folder " + plain + " for " + plain + "/sub/out.jsonl: a file of that name exists"},
  };
  const std::string before = zub::test::tree_listing(place);
  for (const char* format : {"jsonl", "raw"}) {
    for (const bool windowed : {false, true}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(format) + (windowed ? " windowed " : " ") + row.name);
        ExportRequest request;
        request.format = format;
        request.dest = row.dest;
        if (windowed) request.io_window = IoWindowQuery{1, 1, {}, {}};
        EXPECT_CORE_ERROR(run(request), ErrorKind::Io, row.message);
        EXPECT_EQ(zub::test::tree_listing(place), before);
      }
    }
  }
}

// A folder the user may not write: the error names the file, or the folder it could not make
// for it, with the system's reason.
TEST_F(ExportTest, DestinationInAFolderTheUserMayNotWriteIsNamedWithTheReason) {
  // Root's own test folder, passable to the user who meets the locked folder inside.
  fs::permissions(temp_.path(), fs::perms(0711));
  const fs::path locked = out("locked");
  zub::test::make_folder(locked, 0555);
  const std::string file = (locked / "out.jsonl").string();
  const std::string deeper = (locked / "sub" / "out.jsonl").string();
  const std::string result = zub::test::run_bound_by_modes([&] {
    std::string lines;
    for (const char* format : {"jsonl", "raw"}) {
      for (const std::string& dest : {file, deeper}) {
        ExportRequest request;
        request.format = format;
        request.dest = dest;
        try {
          run(request);
          lines += "written\n";
        } catch (const base::CoreError& error) {
          lines += error.display() + "\n";
        }
      }
    }
    return lines;
  });
  const std::string denied_file = "io error: cannot write " + file + ": Permission denied\n";
  const std::string denied_folder =
      "io error: cannot create folder " + (locked / "sub").string() + " for " + deeper + ": Permission denied\n";
  EXPECT_EQ(result, denied_file + denied_folder + denied_file + denied_folder);
  EXPECT_TRUE(fs::is_empty(locked));
}

// A client that closed its connection: the export stops at its next block, its file left as
// far as it got, as on a write error.
TEST_F(ExportTest, RequesterGoneStopsTheExportAtItsNextBlock) {
  fill(9 * kMiB);
  struct Row {
    const char* name;
    const char* format;
    bool windowed;
    int asks_before_gone;
  };
  const std::vector<Row> rows = {
      {"jsonl, gone from the start", "jsonl", false, 0},
      {"jsonl, gone after five blocks", "jsonl", false, 5},
      {"raw, gone after five blocks", "raw", false, 5},
      {"raw with a window, gone in the window pass", "raw", true, 5},
      {"jsonl with a window, gone in the record pass", "jsonl", true, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExportRequest request;
    request.format = row.format;
    request.dest = out("whole").string();
    if (row.windowed) request.io_window = IoWindowQuery{5, 5, std::nullopt, "any"};
    context_.requester_gone = {};
    run(request);
    int asks = 0;
    context_.requester_gone = [&] { return asks++ >= row.asks_before_gone; };
    request.dest = out("partial").string();
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, "Connection reset by peer");
    EXPECT_EQ(asks, row.asks_before_gone + 1) << "it stops at the first true";
    ASSERT_TRUE(fs::exists(out("partial")));
    EXPECT_LT(fs::file_size(out("partial")), fs::file_size(out("whole")));
  }

  // Asked before each block read (a raw export passes whole output blocks), and an export
  // whose requester stays runs whole.
  uint64_t blocks = 0;
  for (const fs::path& segment : cache_->segment_paths()) {
    blocks += (fs::file_size(segment) + kExportBufferBytes - 1) / kExportBufferBytes;
  }
  uint64_t asks = 0;
  context_.requester_gone = [&] { return ++asks == 0; };
  ExportRequest request;
  request.format = "raw";
  request.dest = out("whole").string();
  EXPECT_EQ(run(request)["bytes"], stream_.size());
  EXPECT_EQ(asks, blocks);
}

// A pipe is a destination too: a reader that comes while the export waits for one gets the
// whole export, however often the full pipe makes the export wait for it.
TEST_F(ExportTest, PipeDestinationGivesAReaderThatComesTheWholeExport) {
  fill(5 * kMiB);
  for (const char* format : {"jsonl", "raw"}) {
    SCOPED_TRACE(format);
    ExportRequest request;
    request.format = format;
    request.dest = out("file").string();
    context_.requester_gone = {};
    run(request);
    const std::vector<uint8_t> expected = test::read_bytes(out("file"));

    const fs::path fifo = out("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<zub::test::FifoReader> reader;
    // The first ask comes from the wait for a reader, since none has opened the pipe yet.
    context_.requester_gone = [&] {
      if (!reader) reader.emplace(fifo, zub::test::FifoReader::Reads::Everything);
      return false;
    };
    request.dest = fifo.string();
    const nlohmann::json reply = run(request);
    ASSERT_TRUE(reader);
    const std::string received = reader->wait_for_all();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == std::string(expected.begin(), expected.end()));
    EXPECT_EQ(reply["bytes"], expected.size());
    reader.reset();
    fs::remove(fifo);
  }
}

// A pipe nobody opens or reads holds the export, and so cache maintenance, only until its
// requester leaves or the pipe has taken nothing for the bound.
TEST_F(ExportTest, PipeDestinationThatTakesNothingEndsTheExport) {
  fill(5 * kMiB);
  const auto step = kPipeStallLimit / 3;
  struct Row {
    const char* name;
    bool reader_opens;
    bool requester_leaves;  // else the bound passes
    const char* message;
  };
  const Row rows[] = {
      {"no reader, the requester leaves", false, true, "Connection reset by peer"},
      {"no reader, the bound passes", false, false, "Connection timed out"},
      {"a reader that never reads, the requester leaves", true, true, "Connection reset by peer"},
      {"a reader that never reads, the bound passes", true, false, "Connection timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path fifo = out("fifo");
    std::optional<zub::test::FifoReader> reader;
    if (row.reader_opens) {
      reader.emplace(fifo, zub::test::FifoReader::Reads::Nothing);
    } else {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    int asks = 0;
    context_.requester_gone = [&] { return row.requester_leaves && ++asks > 2; };
    const Clock::time_point start = now_;
    if (!row.requester_leaves) {
      context_.now = [&] { return now_ += step; };
    }
    ExportRequest request;
    request.format = "raw";
    request.dest = fifo.string();
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, row.message);
    if (row.requester_leaves) {
      EXPECT_EQ(asks, 3);
    } else {
      EXPECT_GE(now_ - start, kPipeStallLimit);
      EXPECT_LE(now_ - start, kPipeStallLimit + 3 * step);
    }
    context_.now = [this] { return now_; };
    reader.reset();
    fs::remove(fifo);
  }
}

// A crash while the last segment was being written leaves it cut anywhere, here inside a record:
// the reopened cache exports every whole record before the cut, and says how many.
TEST_F(ExportTest, LastSegmentCutInsideARecordKeepsEveryWholeRecordBeforeTheCut) {
  fill(5 * kMiB);
  const std::vector<CaptureRecord> in = records_in();
  // Where each record ends in the stream: the generated stream holds records only, back to
  // back, the last one possibly cut where the filling stopped.
  std::vector<uint64_t> ends;
  uint64_t offset = 0;
  for (const CaptureRecord& r : in) ends.push_back(offset += r.raw().size());
  ASSERT_LE(offset, stream_.size());
  ASSERT_LT(stream_.size() - offset, 4096u);

  const std::vector<fs::path> segments = cache_->segment_paths();
  const uint64_t last_start = stream_.size() - fs::file_size(segments.back());
  // The first event record some way into the last segment, cut in its middle: the records
  // before it are whole, none of them waiting for more of a transaction.
  size_t cut_record = 0;
  for (size_t i = 1; i < in.size(); ++i) {
    if (ends[i - 1] >= last_start + 256 * 1024 && !in[i].is_transaction() && in[i].raw().size() >= 2) {
      cut_record = i;
      break;
    }
  }
  ASSERT_NE(cut_record, 0u);
  const uint64_t cut = ends[cut_record - 1] + in[cut_record].raw().size() / 2;
  cache_.reset();
  fs::resize_file(segments.back(), cut - last_start);

  open_test_cache();
  ASSERT_EQ(cache_->segment_paths(), segments);
  ExportRequest request;
  request.format = "jsonl";
  request.include_events = true;
  request.dest = out("after-crash.jsonl").string();
  const nlohmann::json reply = run(request);

  const std::vector<std::string> lines = read_lines(out("after-crash.jsonl"));
  ASSERT_EQ(lines.size(), cut_record);
  for (size_t i = 0; i < cut_record; ++i) {
    nlohmann::json expected = proto::record_to_json(in[i], 256);
    expected["seq"] = i + 1;
    ASSERT_EQ(lines[i], expected.dump()) << "line " << i + 1;
  }
  EXPECT_EQ(reply["records"], cut_record);
  EXPECT_EQ(reply["bytes"], fs::file_size(out("after-crash.jsonl")));
}

// A segment removed alone, its folder left: the export watches the folder for the length of
// its still window on its own clock, then names the segment it could not open.
TEST_F(ExportTest, SegmentGoneAfterListingFailsNamingItAndLeavesThePartialFile) {
  fill(9 * kMiB);
  const std::vector<fs::path> segments = cache_->segment_paths();
  fs::remove(segments[1]);
  int looks = 0;
  context_.now = [&] {
    ++looks;
    return now_ += std::chrono::milliseconds(100);
  };
  for (const char* format : {"jsonl", "raw"}) {
    SCOPED_TRACE(format);
    ExportRequest request;
    request.format = format;
    request.dest = out("partial").string();
    looks = 0;
    EXPECT_CORE_ERROR(run(request), ErrorKind::Io, "cannot read " + segments[1].string() + ": No such file or directory");
    EXPECT_GT(fs::file_size(out("partial")), 0u);
    EXPECT_LT(looks, 10) << "the watch ran past its still window";
  }
}

// The cache folder renamed away after it was opened, and a symlink to a folder with planted
// segments put in its place, as another user who may rename entries beside it can: the capture
// goes on into the folder that was opened, and an export holds just what was captured and lands
// in that folder's exports, named where it is now.
TEST_F(ExportTest, CacheFolderSwappedAfterItWasOpenedIsNotFollowed) {
  fill(5 * kMiB);
  const fs::path cache = temp_.path() / "cache";
  const fs::path moved = temp_.path() / "moved";
  const fs::path planted = temp_.path() / "planted";
  fs::create_directory(planted);
  test::write_bytes(planted / segment_file_name(SegmentNo{1}), 4096);
  test::write_bytes(planted / segment_file_name(SegmentNo{99}), 4096);
  fs::rename(cache, moved);
  fs::create_directory_symlink(planted, cache);
  const std::string before = zub::test::tree_listing(planted);

  fill(stream_.size() + 5 * kMiB);
  ExportRequest request;
  request.format = "raw";
  const nlohmann::json reply = run(request);
  const fs::path file = moved / "exports" / "export-0-0badf00d.zub";
  EXPECT_EQ(reply["path"], file.string());
  EXPECT_EQ(test::read_bytes(file), stream_);
  EXPECT_EQ(zub::test::tree_listing(planted), before) << "something was written into the planted folder";
}

// The cache folder deleted under a capture (`rm -rf` of the data directory): the writer drops
// what comes and says that the folder is gone, and an export fails naming it before it makes a
// file.
TEST_F(ExportTest, CacheFolderDeletedUnderTheCaptureIsNamed) {
  fill(5 * kMiB);
  const fs::path cache = temp_.path() / "cache";
  fs::remove_all(cache);
  const CacheStatus before = cache_->cache_status();
  const std::vector<uint8_t> more(64 * 1024, 0x5a);
  handle_batch(*cache_, more);
  const CacheStatus after = cache_->cache_status();
  const std::string gone = "cache folder " + cache.string() + " is gone";
  EXPECT_EQ(after.last_error, "not found: " + gone);
  EXPECT_EQ(after.dropped_bytes, before.dropped_bytes + more.size());
  EXPECT_EQ(after.bytes, before.bytes);

  for (const char* format : {"jsonl", "raw"}) {
    SCOPED_TRACE(format);
    ExportRequest request;
    request.format = format;
    EXPECT_CORE_ERROR(run(request), ErrorKind::NotFound, gone);
    request.dest = out("after-removal").string();
    EXPECT_CORE_ERROR(run(request), ErrorKind::NotFound, gone);
    EXPECT_FALSE(fs::exists(out("after-removal")));
  }
  EXPECT_FALSE(fs::exists(cache));
}

// The output removed while it is written (itself, or the exports folder under a default export,
// as `rm -rf` does): the bytes went into a file no name leads to, so the export fails naming
// it. A pipe's bytes reach its reader whatever happens to its name.
TEST_F(ExportTest, OutputRemovedWhileItIsWrittenFails) {
  fill(9 * kMiB);
  const fs::path exports = temp_.path() / "cache" / "exports";
  for (const char* format : {"jsonl", "raw"}) {
    const std::string extension = std::string(format) == "raw" ? "zub" : "jsonl";
    struct Row {
      const char* name;
      std::optional<fs::path> dest;
      fs::path path;
      std::function<void()> remove;
    };
    const std::vector<Row> rows = {
        {"named file", out("gone"), out("gone"), [&] { fs::remove(out("gone")); }},
        {"default export's folder", std::nullopt, exports / ("export-0-0badf00d." + extension),
         [&] { fs::remove_all(exports); }},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(format) + " " + row.name);
      ExportRequest request;
      request.format = format;
      if (row.dest) request.dest = row.dest->string();
      int asks = 0;
      context_.requester_gone = [&] {
        if (++asks == 3) row.remove();
        return false;
      };
      EXPECT_CORE_ERROR(run(request), ErrorKind::Io, row.path.string() + " was removed while it was written");
      EXPECT_GT(asks, 3);
    }
  }

  const fs::path fifo = out("fifo");
  std::optional<zub::test::FifoReader> reader;
  reader.emplace(fifo, zub::test::FifoReader::Reads::Everything);
  int asks = 0;
  context_.requester_gone = [&] {
    if (++asks == 3) fs::remove(fifo);
    return false;
  };
  ExportRequest request;
  request.format = "raw";
  request.dest = fifo.string();
  EXPECT_EQ(run(request)["bytes"], stream_.size());
  EXPECT_EQ(reader->wait_for_all().size(), stream_.size());
}

// The cache folder deleted while an export reads it, at once or as `rm -rf` does it, its files
// first and the folder a while later (on the export's clock, just inside its still window): the
// segments not yet opened are gone with it, and the export says so as the cache does, leaving
// its partial file.
TEST_F(ExportTest, CacheFolderDeletedUnderAnExportIsNamed) {
  const fs::path cache = temp_.path() / "cache";
  // Once the files are gone, the folder goes when the export's clock has moved on this far.
  std::optional<Clock::time_point> folder_goes_at;
  context_.now = [&] {
    now_ += std::chrono::milliseconds(10);
    if (folder_goes_at && now_ >= *folder_goes_at) {
      fs::remove(cache);
      folder_goes_at.reset();
    }
    return now_;
  };
  const std::function<void()> at_once = [&] { fs::remove_all(cache); };
  const std::function<void()> files_first = [&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path());
    folder_goes_at = now_ + kFolderStillFor - std::chrono::milliseconds(50);
  };
  for (const char* format : {"jsonl", "raw"}) {
    for (const auto& [name, remove] : {std::pair{"at once", at_once}, std::pair{"files first", files_first}}) {
      SCOPED_TRACE(std::string(format) + " " + name);
      open_test_cache();
      stream_.clear();
      fill(9 * kMiB);
      int asks = 0;
      context_.requester_gone = [&] {
        if (++asks == 1) remove();
        return false;
      };
      ExportRequest request;
      request.format = format;
      request.dest = out("partial").string();
      EXPECT_CORE_ERROR(run(request), ErrorKind::NotFound, "cache folder " + cache.string() + " is gone");
      EXPECT_GT(fs::file_size(out("partial")), 0u);
      EXPECT_FALSE(folder_goes_at) << "the export ended before the folder went";
    }
  }
}

}  // namespace
}  // namespace zub::store
