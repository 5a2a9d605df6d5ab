// The request each command sends (method, path, body, time limit), the query of `records`,
// and the filter and cache settings built from the options, through the real grammar.
#include <gtest/gtest.h>

#include "cli/commands_board.hpp"
#include "cli/commands_data.hpp"
#include "command_fakes.hpp"
#include "service/request_limits.hpp"
#include "support/expect_core_error.hpp"
#include "support/scoped_cwd.hpp"
#include "support/temp_dir.hpp"

namespace zub::cli {
namespace {

using base::ErrorKind;
using test::FakeApi;
using test::run_command;

// Pairs join with & in the order given, not sorted. Every byte outside letters, digits and -._~ is
// percent-encoded, and a space becomes %20. For example "é" is the UTF-8 bytes C3 A9 and so
// becomes %C3%A9. An empty list gives "" with no leading '?'.
TEST(BuildQuery, EncodesEveryPairInOrder) {
  struct Row {
    const char* name;
    QueryPairs pairs;
    std::string expected;
  };
  const Row rows[] = {
      {"empty", {}, ""},
      {"one", {{"limit", "100"}}, "limit=100"},
      {"order kept", {{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
      {"reserved bytes", {{"filter", "ep == 1 && a/b?c=d#"}}, "filter=ep%20%3D%3D%201%20%26%26%20a%2Fb%3Fc%3Dd%23"},
      {"unreserved stay", {{"k-._~", "AZaz09-._~"}}, "k-._~=AZaz09-._~"},
      {"utf-8 bytes", {{"s", "é"}}, "s=%C3%A9"},
      {"empty value", {{"k", ""}}, "k="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_query(row.pairs), row.expected);
  }
}

// Command line -> the requests sent, as "METHOD path [body] limit_ms".
struct RequestRow {
  // The words handed to run_command, beginning with the command name.
  std::vector<std::string> args;
  // One text per request, in the order FakeApi recorded them; an empty vector means the row
  // expects nothing sent.
  std::vector<std::string> requests;
};

// Each row gets a fresh FakeApi, so requests from one row never show up in the next.
void expect_requests(const std::vector<RequestRow>& rows) {
  for (const RequestRow& row : rows) {
    std::string name;
    // The joined words, each followed by a space, name the row in a failure trace.
    for (const std::string& arg : row.args) name += arg + " ";
    SCOPED_TRACE(name);
    FakeApi api;
    const auto run = run_command(row.args, api);
    // The ternary keeps the message from dereferencing an empty optional when the command
    // succeeded.
    EXPECT_FALSE(run.error.has_value()) << (run.error ? run.error->what() : "");
    EXPECT_EQ(api.sent_texts(), row.requests);
  }
}

// Rows show the time limit per command: plain reads use 30000 ms, capture start and stop and speed
// use 60000, and firmware upgrade and recover use 180000. Options left out go into the body as
// JSON null rather than being dropped, and body keys come out sorted. The status serial is
// percent-encoded into the query, but capture start sends " S " as typed, spaces included.
TEST(CommandRequests, BoardAndCaptureCommands) {
  // Probe clamps seconds into 1 to 120 before sending: 0.5 becomes 1.0 and 500 becomes 120.0. In
  // these rows its limit is 90 s plus the whole seconds, so 2.9 s gives 92000 ms and 120 s gives
  // 210000 ms.
  expect_requests({
      {{"list"}, {"GET /api/devices 30000"}},
      {{"status"}, {"GET /api/status 30000"}},
      {{"status", "--serial", "ZUB 01/é"}, {"GET /api/status?serial=ZUB%2001%2F%C3%A9 30000"}},
      {{"capture", "status", "--serial", "A"}, {"GET /api/status?serial=A 30000"}},
      {{"capture", "start"}, {R"(POST /api/capture/start {"io":null,"live_data":null,"serial":null,"speed":null} 60000)"}},
      {{"capture", "start", "--io", "0", "--no-live-data", "--serial", " S ", "--speed", "HS"},
       {R"(POST /api/capture/start {"io":0,"live_data":false,"serial":" S ","speed":"HS"} 60000)"}},
      {{"capture", "stop"}, {"POST /api/capture/stop {} 60000"}},
      {{"stats"}, {"GET /api/stats 30000"}},
      {{"config"}, {"GET /api/config 30000"}},
      {{"counters"}, {"GET /api/counters 30000"}},
      {{"timestamp"}, {"GET /api/timestamp 30000"}},
      {{"speed", "fs"}, {R"(POST /api/speed {"speed":"fs"} 60000)"}},
      {{"led"},
       {R"(POST /api/led {"green":0,"green_pattern":0,"mode":0,"period_ms":0,"phase":null,"red":0,"red_pattern":0} 30000)"}},
      {{"led", "--mode", "2", "--red", "1", "--period", "50", "--phase", "7"},
       {R"(POST /api/led {"green":0,"green_pattern":0,"mode":2,"period_ms":50,"phase":7,"red":1,"red_pattern":0} 30000)"}},
      {{"io"}, {"GET /api/io 30000"}},
      {{"io", "3"}, {R"(POST /api/io {"mask":3} 30000)"}},
      {{"probe"}, {R"(POST /api/probe {"seconds":3.0,"serial":null} 93000)"}},
      {{"probe", "--seconds", "0.5", "--serial", "X"}, {R"(POST /api/probe {"seconds":1.0,"serial":"X"} 91000)"}},
      {{"probe", "--seconds", "500"}, {R"(POST /api/probe {"seconds":120.0,"serial":null} 210000)"}},
      {{"probe", "--seconds", "2.9"}, {R"(POST /api/probe {"seconds":2.9,"serial":null} 92000)"}},
      {{"firmware", "upgrade", "--serial", "ZUB0001"}, {R"(POST /api/firmware/upgrade {"serial":"ZUB0001"} 180000)"}},
      {{"recover"}, {R"(POST /api/recover {"level":1,"serial":null} 180000)"}},
      {{"recover", "--level", "3", "--serial", "Q"}, {R"(POST /api/recover {"level":3,"serial":"Q"} 180000)"}},
  });
}

// Records always sends limit=100 and max_data=32 unless overridden. Pairs keep a fixed order:
// limit, since, tail or include_events, max_data, then filter, io_channel and the io window. An
// empty --filter is left out of the query, but " " is sent as %20. Durations are sent in
// microseconds, so 2ms is 2000 and 1s is 1000000. Export instead sends an empty filter as "" and
// adds io_window only when an io option is given, filling unset members with 0 or null.
TEST(CommandRequests, DataFilterAndCacheCommands) {
  // The hardware filter sends default masks resp 127, stat 3 and type 255. Conditions stay empty
  // unless --addr, --ep or --len-nz is given; then there is one condition with only those parts
  // enabled. --mode KEEP sets keep_matching, so the mode word is matched without regard to case.
  // With --clear no condition is sent even though --addr is given.
  expect_requests({
      {{"records"}, {"GET /api/records?limit=100&max_data=32 30000"}},
      {{"records", "--since", "5", "--tail", "--filter", "ep == 1"},
       {"GET /api/records?limit=100&since=5&tail=1&max_data=32&filter=ep%20%3D%3D%201 30000"}},
      {{"records", "--filter", ""}, {"GET /api/records?limit=100&max_data=32 30000"}},
      {{"records", "--filter", " "}, {"GET /api/records?limit=100&max_data=32&filter=%20 30000"}},
      {{"records", "--io-channel", "1"}, {"GET /api/records?limit=100&max_data=32&io_channel=1 30000"}},
      {{"records", "--events", "--limit", "7", "--max-data", "0", "--io-before", "2ms", "--io-after", "1s",
        "--io-edge", "Rising"},
       {"GET /api/records?limit=7&include_events=1&max_data=0&io_before_us=2000&io_after_us=1000000&io_edge=Rising "
        "30000"}},
      {{"export"},
       {R"(POST /api/export {"dest":null,"filter":null,"format":"jsonl","include_events":true,"io_window":null,"max_data":256,"since_ts":null} 900000)"}},
      {{"export", "--io-edge", "rising", "--filter", "", "--format", "RAW", "--dest", "/captures/out.zub", "--no-events",
        "--since-ts", "99", "--max-data", "16"},
       {R"(POST /api/export {"dest":"/captures/out.zub","filter":"","format":"RAW","include_events":false,"io_window":{"after_us":0,"before_us":0,"channel":null,"edge":"rising"},"max_data":16,"since_ts":99} 900000)"}},
      {{"export", "--io-channel", "0", "--io-before", "3us"},
       {R"(POST /api/export {"dest":null,"filter":null,"format":"jsonl","include_events":true,"io_window":{"after_us":0,"before_us":3,"channel":0,"edge":null},"max_data":256,"since_ts":null} 900000)"}},
      {{"filter", "show"}, {"GET /api/config 30000"}},
      {{"filter", "software", "ep == 2"}, {R"(POST /api/filter/software {"expr":"ep == 2"} 30000)"}},
      {{"filter", "software"}, {R"(POST /api/filter/software {"expr":null} 30000)"}},
      {{"filter", "hardware"},
       {R"(POST /api/filter/hardware {"conditions":[],"enabled":true,"keep_matching":false,"resp_mask":127,"stat_mask":3,"type_mask":255} 30000)"}},
      {{"filter", "hardware", "--len-nz"},
       {R"(POST /api/filter/hardware {"conditions":[{"addr":0,"addr_en":false,"enabled":true,"ep":0,"ep_en":false,"len_en":true,"len_nz":true}],"enabled":true,"keep_matching":false,"resp_mask":127,"stat_mask":3,"type_mask":255} 30000)"}},
      {{"filter", "hardware", "--mode", "KEEP", "--addr", "5", "--ep", "2", "--disable", "--type-mask", "1"},
       {R"(POST /api/filter/hardware {"conditions":[{"addr":5,"addr_en":true,"enabled":true,"ep":2,"ep_en":true,"len_en":false,"len_nz":false}],"enabled":false,"keep_matching":true,"resp_mask":127,"stat_mask":3,"type_mask":1} 30000)"}},
      {{"filter", "hardware", "--clear", "--mode", "bogus", "--addr", "9"},
       {R"(POST /api/filter/hardware {"conditions":[],"enabled":false,"keep_matching":true,"resp_mask":127,"stat_mask":3,"type_mask":255} 30000)"}},
      {{"cache", "show"}, {"GET /api/cache 30000"}},
      {{"cache", "clear"}, {"POST /api/cache/clear {} 60000"}},
  });
}

// The service runs in whatever folder the command that started it ran in: a relative
// destination is sent from the folder this command runs in. An absolute one goes as typed, and
// so does a blank one, which asks for the default name.
TEST(CommandRequests, ExportSendsARelativeDestinationFromTheCommandsFolder) {
  // The folder is read after the change of folder, so expected paths use the same spelling that
  // current_path gives.
  const zub::test::TempDir here;
  const zub::test::ScopedCwd cwd(here.path());
  const std::string folder = std::filesystem::current_path().string();
  struct Row {
    std::string dest;
    std::string sent;
  };
  // A relative destination gets folder + "/" in front without being normalised, so "sub/../" and a
  // leading space survive. An absolute, empty or whitespace-only destination is sent exactly as
  // typed.
  const Row rows[] = {
      {"rel.jsonl", folder + "/rel.jsonl"},
      {"sub/../out.zub", folder + "/sub/../out.zub"},
      {" lead.jsonl", folder + "/ lead.jsonl"},
      {"/captures/out.zub", "/captures/out.zub"},
      {"", ""},
      {" \t", " \t"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("dest `" + row.dest + "`");
    FakeApi api;
    const auto run = run_command({"export", "--dest", row.dest}, api);
    // The streamed message is built only if the assertion fails, so ->what() is reached only when
    // an error exists.
    ASSERT_FALSE(run.error.has_value()) << run.error->what();
    ASSERT_EQ(api.sent.size(), 1u);
    // Only the dest member is compared; the rest of the export body is covered by
    // DataFilterAndCacheCommands.
    EXPECT_EQ(json::parse(*api.sent[0].body).at("dest"), row.sent);
  }
}

// Where the command's folder is gone there is no folder for a relative destination, and the
// export is not sent.
TEST(CommandRequests, ExportFromAFolderThatIsGoneFailsBeforeItsRequest) {
  const zub::test::TempDir gone;
  const zub::test::ScopedCwd cwd(gone.path());
  // The folder is removed while it is still the current folder, so no absolute form of a relative
  // destination can be made.
  std::filesystem::remove(gone.path());
  FakeApi api;
  const auto run = run_command({"export", "--dest", "rel.jsonl"}, api);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->kind(), ErrorKind::Io);
  // The message names the destination as typed, followed by the system's error text.
  EXPECT_EQ(run.error->message(), "cannot write rel.jsonl: No such file or directory");
  EXPECT_TRUE(api.sent.empty());

  // An absolute destination needs no folder of the command's.
  ASSERT_FALSE(run_command({"export", "--dest", "/captures/out.zub"}, api).error.has_value());
  EXPECT_EQ(api.sent.size(), 1u);
}

// The GET's reply decides what the POST sends back.
TEST(CommandRequests, CacheConfigReadsThenSendsTheChangedSettings) {
  // The reply carries bytes, directory, usage_pct and ring too, but the POST sends back only the
  // four settings.
  const nlohmann::json current = json::parse(
      R"({"ok":true,"cache":{"bytes":5,"quota_bytes":1073741824,"segment_bytes":8388608,"drop_policy":"oldest",
          "enabled":false,"directory":"/c","usage_pct":null},"ring":{"count":0}})");
  struct Row {
    std::vector<std::string> args;
    std::string post;
  };
  // With no options the current values are echoed back. Size suffixes count in powers of 1024 and
  // ignore case: 2G is 2 × 1073741824 = 2147483648 and 16m is 16 × 1048576 = 16777216. The drop
  // word is lowercased, and --disable followed by --enable ends with enabled true.
  const Row rows[] = {
      {{"cache", "config"},
       R"(POST /api/cache/config {"drop_policy":"oldest","enabled":false,"quota_bytes":1073741824,"segment_bytes":8388608} 60000)"},
      {{"cache", "config", "--quota", "2G", "--segment", "16m", "--drop", "NEWEST", "--enable"},
       R"(POST /api/cache/config {"drop_policy":"newest","enabled":true,"quota_bytes":2147483648,"segment_bytes":16777216} 60000)"},
      {{"cache", "config", "--disable", "--enable"},
       R"(POST /api/cache/config {"drop_policy":"oldest","enabled":true,"quota_bytes":1073741824,"segment_bytes":8388608} 60000)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.post);
    FakeApi api;
    // One queued reply answers the settings GET that cache config sends first.
    api.replies.push_back(current);
    const auto run = run_command(row.args, api);
    ASSERT_FALSE(run.error.has_value()) << run.error->what();
    EXPECT_EQ(api.sent_texts(), (std::vector<std::string>{"GET /api/cache 30000", row.post}));
  }

  // A reply without a cache member reads as the defaults.
  FakeApi bare;
  // An empty cache object gives the defaults: oldest, enabled, 53687091200 bytes (50 × 1073741824)
  // and 67108864-byte segments (64 × 1048576).
  bare.replies.push_back(nlohmann::json{{"ok", true}, {"cache", nlohmann::json::object()}});
  ASSERT_FALSE(run_command({"cache", "config"}, bare).error.has_value());
  EXPECT_EQ(bare.sent_texts().back(),
            R"(POST /api/cache/config {"drop_policy":"oldest","enabled":true,"quota_bytes":53687091200,"segment_bytes":67108864} 60000)");
}

// Local failures: the exact error, and what was sent before it (nothing, or only the GET).
TEST(CommandRequests, LocalFailuresStopBeforeTheirRequest) {
  struct Row {
    std::vector<std::string> args;
    ErrorKind kind;
    std::string message;
    size_t sent;
  };
  // The sent count is 0 for filter hardware, whose options are checked before any request. It is 1
  // for cache config, which sends its GET first and checks options only after. Words in the
  // messages are lowercased ("Keeps" becomes keeps, "Q" becomes q). A 7-bit mask tops out at 127
  // and a 2-bit mask at 3. In the "lots" row the size error is reported, not the drop policy
  // error.
  const Row rows[] = {
      {{"filter", "hardware", "--mode", "Keeps"}, ErrorKind::Config, "unknown filter mode `keeps` (use drop or keep)", 0},
      {{"filter", "hardware", "--resp-mask", "128"}, ErrorKind::Config, "response mask is 7 bits", 0},
      {{"filter", "hardware", "--stat-mask", "4"}, ErrorKind::Config, "status mask is 2 bits", 0},
      {{"cache", "config", "--drop", "Latest"}, ErrorKind::Config, "unknown drop policy `latest` (use oldest or newest)", 1},
      {{"cache", "config", "--quota", "lots", "--drop", "Latest"}, ErrorKind::Config, "invalid size `lots`", 1},
      {{"cache", "config", "--segment", "3Q"}, ErrorKind::Config, "unknown size suffix `q` (use K, M, G or T)", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    FakeApi api;
    // Every row queues a reply so the cache GET succeeds; the filter rows never use it.
    api.replies.push_back(nlohmann::json{{"ok", true}, {"cache", nlohmann::json::object()}});
    const auto run = run_command(row.args, api);
    ASSERT_TRUE(run.error.has_value());
    EXPECT_EQ(run.error->kind(), row.kind);
    EXPECT_EQ(run.error->message(), row.message);
    EXPECT_EQ(api.sent.size(), row.sent);
    EXPECT_EQ(run.out, "");
  }
}

// A quota that is not a number stops the command after its GET, and only the message prefix is
// fixed. A reply with no cache member is also a Protocol error, unlike an empty cache object,
// which reads as defaults.
TEST(CommandRequests, UnreadableCacheSettingsAreAProtocolError) {
  FakeApi api;
  api.replies.push_back(json::parse(R"({"ok":true,"cache":{"quota_bytes":"big"}})"));
  const auto run = run_command({"cache", "config"}, api);
  ASSERT_TRUE(run.error.has_value());
  EXPECT_EQ(run.error->kind(), ErrorKind::Protocol);
  EXPECT_EQ(run.error->message().rfind("cannot read cache config: ", 0), 0u) << run.error->message();
  EXPECT_EQ(api.sent.size(), 1u);

  FakeApi missing;
  missing.replies.push_back(json::parse(R"({"ok":true})"));
  const auto none = run_command({"cache", "config"}, missing);
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->kind(), ErrorKind::Protocol);
  EXPECT_EQ(missing.sent.size(), 1u);
}

TEST(ProbeSeconds, BoundsAndLimits) {
  struct Row {
    double requested;
    double seconds;
    long long limit_s;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities clamp like finite values: -inf gives 1.0 and +inf gives 120.0, each with the
  // matching limit.
  const Row rows[] = {{0.5, 1.0, 91}, {3.0, 3.0, 93}, {2.9, 2.9, 92}, {120.0, 120.0, 210}, {500.0, 120.0, 210},
                      {-inf, 1.0, 91}, {inf, 120.0, 210}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requested);
    EXPECT_EQ(service::probe_seconds(row.requested), row.seconds);
    EXPECT_EQ(service::probe_limit(service::probe_seconds(row.requested)).count(), row.limit_s);
  }
  // The grammar takes decimal numbers only; a NaN never comes from the command line.
  EXPECT_TRUE(std::isnan(service::probe_seconds(std::nan(""))));
  // NaN passes through probe_seconds unclamped, and its limit is the 90 s base alone.
  EXPECT_EQ(service::probe_limit(std::nan("")).count(), 90);
}

}  // namespace
}  // namespace zub::cli
