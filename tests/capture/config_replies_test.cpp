// Configuration and statistics replies, and the saved software filter: stored trimmed, saved,
// cleared, and left alone on a compile error.
#include "capture/config_replies.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "filter/filter.hpp"
#include "json/writer.hpp"
#include "platform/held_folder.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"

namespace zub::capture {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

platform::HeldFolder held(const test::TempDir& dir) { return platform::HeldFolder::open(dir.path()); }

nlohmann::json saved_file(const fs::path& dir) {
  std::ifstream file(dir / config::kConfigFileName, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string compile_error_of(const std::string& text) {
  try {
    (void)filter::compile_filter(text);
  } catch (const base::CoreError& error) {
    return error.message();
  }
  return "";
}

TEST(ConfigReplyTest, DefaultsAndExpectedVersionsExactly) {
  config::ConfigStore store;
  EXPECT_EQ(json::write(config_reply(store)),
            R"({"config":{"cache":{"drop_policy":"oldest","enabled":true,"quota_bytes":53687091200,)"
            R"("segment_bytes":67108864},"hw_filter":{"conditions":[],"enabled":false,"keep_matching":true,)"
            R"("resp_mask":127,"stat_mask":3,"type_mask":255},"io_mask":0,"last_serial":null,)"
            R"("led":{"green":0,"green_pattern":0,"mode":0,"period_ms":0,"phase":null,"red":0,"red_pattern":0},)"
            R"("live_buffer_bytes":67108864,"speed":"auto","sw_filter":null},)"
            R"("expected":{"capture_version":2,"device_version":1,"mcu_version":"2026.11.24.234"}})");
}

TEST(ParserStatsReplyTest, IsTheStatisticsObjectUnchanged) {
  proto::ParserStats stats;
  EXPECT_EQ(parser_stats_reply(stats), proto::parser_stats_json(stats));
  EXPECT_EQ(parser_stats_reply(stats)["records"], 0u);
  stats.records = 7;
  stats.crc_errors = 2;
  const nlohmann::json reply = parser_stats_reply(stats);
  EXPECT_EQ(reply, proto::parser_stats_json(stats));
  EXPECT_EQ(reply["records"], 7u);
  EXPECT_EQ(reply["crc_errors"], 2u);
}

TEST(FilterSoftwareTest, StoresTrimmedTextSavesItAndShowsItInTheConfig) {
  test::TempDir dir;
  config::ConfigStore store;
  const nlohmann::json reply = filter_software(held(dir), store, " \n\taddr == 3 && resp in (NAK, STALL)\r\n ");
  EXPECT_EQ(json::write(reply), R"x({"software_filter":"addr == 3 && resp in (NAK, STALL)"})x");
  EXPECT_EQ(store.snapshot().sw_filter, "addr == 3 && resp in (NAK, STALL)");
  EXPECT_EQ(config_reply(store)["config"]["sw_filter"], "addr == 3 && resp in (NAK, STALL)");
  EXPECT_EQ(saved_file(dir.path())["sw_filter"], "addr == 3 && resp in (NAK, STALL)");
}

TEST(FilterSoftwareTest, NoTextOrBlankTextClearsAndSaves) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
  };
  const std::vector<Row> rows = {{"absent", std::nullopt}, {"empty", ""}, {"blanks", " \t\n\u00a0\u2003"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    config::ConfigStore store;
    filter_software(held(dir), store, "addr == 1");
    const nlohmann::json reply = filter_software(held(dir), store, row.text);
    EXPECT_EQ(json::write(reply), R"({"software_filter":null})");
    EXPECT_EQ(store.snapshot().sw_filter, std::nullopt);
    EXPECT_TRUE(saved_file(dir.path())["sw_filter"].is_null());
  }
  // Clearing a clear filter still writes the file.
  test::TempDir dir;
  config::ConfigStore store;
  ASSERT_FALSE(fs::exists(dir.path() / config::kConfigFileName));
  filter_software(held(dir), store, std::nullopt);
  EXPECT_TRUE(saved_file(dir.path())["sw_filter"].is_null());
}

TEST(FilterSoftwareTest, CompileErrorKeepsTheSavedFilterAndWritesNothing) {
  test::TempDir dir;
  config::ConfigStore store;
  filter_software(held(dir), store, "addr == 3");
  fs::remove(dir.path() / config::kConfigFileName);
  for (const std::string text : {"addr ==", "  bogus && (", "addr == 3 )"}) {
    SCOPED_TRACE(text);
    const std::string compile_error = compile_error_of(text);
    ASSERT_FALSE(compile_error.empty());
    EXPECT_CORE_ERROR(filter_software(held(dir), store, text), ErrorKind::Config, "software filter: " + compile_error);
  }
  EXPECT_EQ(store.snapshot().sw_filter, "addr == 3");
  EXPECT_FALSE(fs::exists(dir.path() / config::kConfigFileName));
  // The wording, once, word for word.
  EXPECT_CORE_ERROR(filter_software(held(dir), store, " \n addr = 5"), ErrorKind::Config,
                    "software filter: filter error at column 5: unexpected character '='");
  // A filter that would compile, one byte beyond the length bound.
  const std::string too_long = "addr == 1 || dir == '" + std::string(16'363, 'x') + "'";
  ASSERT_EQ(too_long.size(), 16'385u);
  EXPECT_CORE_ERROR(filter_software(held(dir), store, too_long), ErrorKind::Config,
                    "software filter: filter error at column 16385: expression longer than 16384 bytes");
  EXPECT_EQ(store.snapshot().sw_filter, "addr == 3");
  EXPECT_FALSE(fs::exists(dir.path() / config::kConfigFileName));
}

TEST(FilterSoftwareTest, AFailedSaveIsNotReported) {
  test::TempDir dir;
  config::ConfigStore store;
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  const platform::HeldFolder removed = platform::HeldFolder::open(gone);
  fs::remove(gone);
  EXPECT_EQ(filter_software(removed, store, "addr == 2")["software_filter"], "addr == 2");
  EXPECT_EQ(store.snapshot().sw_filter, "addr == 2");
}

// The store compiles the saved filter when it is set and hands out that one compiled filter
// until the text changes, however the text got there.
TEST(SoftwareFilterChoiceTest, StoreCompilesTheSavedFilterOnceWhenSet) {
  config::CaptureConfig loaded;
  loaded.sw_filter = " addr == 2 ";
  config::ConfigStore store(loaded);
  const std::shared_ptr<const filter::SavedFilter> first = store.saved_filter();
  ASSERT_TRUE(first->compiled);
  EXPECT_EQ(first->compiled->source(), "addr == 2");
  EXPECT_EQ(first->text, " addr == 2 ");
  EXPECT_EQ(store.saved_filter(), first);
  // Other settings leave it alone.
  store.update([](config::CaptureConfig& config) { config.speed = "hs"; });
  EXPECT_EQ(store.saved_filter(), first);

  zub::test::TempDir dir;
  filter_software(held(dir), store, "  resp == NAK ");
  const std::shared_ptr<const filter::SavedFilter> set = store.saved_filter();
  EXPECT_NE(set, first);
  EXPECT_EQ(set->text, "resp == NAK");
  ASSERT_TRUE(set->compiled);
  EXPECT_EQ(set->compiled->source(), "resp == NAK");
  EXPECT_EQ(store.saved_filter(), set);
  // A text that does not compile is refused and the compiled filter stays.
  EXPECT_THROW(filter_software(held(dir), store, "resp =="), base::CoreError);
  EXPECT_EQ(store.saved_filter(), set);

  filter_software(held(dir), store, std::nullopt);
  EXPECT_FALSE(store.saved_filter()->compiled);
  EXPECT_FALSE(store.saved_filter()->text);

  store.update([](config::CaptureConfig& config) { config.sw_filter = "ep == 1"; });
  ASSERT_TRUE(store.saved_filter()->compiled);
  EXPECT_EQ(store.saved_filter()->compiled->source(), "ep == 1");
}

}  // namespace
}  // namespace zub::capture
