// The software filter of queries and exports: the request's own text or the saved filter,
// compiled once when saved and shared until it changes.
#include "capture/software_filter_choice.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/config_replies.hpp"
#include "capture/config_store.hpp"
#include "support/expect_core_error.hpp"
#include "support/temp_dir.hpp"

namespace zub::capture {
namespace {

using core::ErrorKind;

std::string compile_error_of(const std::string& text) {
  try {
    (void)proto::compile_filter(text);
  } catch (const core::CoreError& error) {
    return error.message();
  }
  return {};
}

TEST(SoftwareFilterChoiceTest, RequestTextOrSavedFilter) {
  struct Row {
    const char* name;
    std::optional<std::string> request;
    std::optional<std::string> saved;
    std::optional<std::string> chosen;  // the text in effect; none: no filter
  };
  const std::vector<Row> rows = {
      {"saved, none given", std::nullopt, "addr == 2", "addr == 2"},
      {"saved with blanks, as saved", std::nullopt, " addr == 2\t", " addr == 2\t"},
      {"given beats saved", "addr == 1", "addr == 2", "addr == 1"},
      {"given with blanks, as given", " addr == 1 ", std::nullopt, " addr == 1 "},
      {"given blank beats saved", " \n", "addr == 2", std::nullopt},
      {"given blank beats a saved one that does not compile", "", "addr ==", std::nullopt},
      {"saved blank", std::nullopt, "  ", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChosenFilter chosen = choose_filter(row.request, compile_saved_filter(row.saved));
    EXPECT_EQ(chosen.text, row.chosen);
    ASSERT_EQ(chosen.compiled.has_value(), row.chosen.has_value());
    if (chosen.compiled) {
      EXPECT_EQ(chosen.compiled->source(), proto::compile_filter(*row.chosen).source());
    }
  }
}

TEST(SoftwareFilterChoiceTest, FiltersThatDoNotCompileFailEachUse) {
  const std::string message = "software filter: " + compile_error_of("addr ==");
  const SavedFilter bad = compile_saved_filter("addr ==");
  EXPECT_FALSE(bad.compiled);
  EXPECT_EQ(bad.error, compile_error_of("addr =="));
  for (int use = 0; use < 2; ++use) {
    EXPECT_CORE_ERROR(choose_filter(std::nullopt, bad), ErrorKind::Config, message);
  }
  EXPECT_CORE_ERROR(choose_filter("addr ==", compile_saved_filter(std::nullopt)), ErrorKind::Config, message);
  // A query's own filter does not meet the saved one's error.
  EXPECT_EQ(choose_filter("addr == 4", bad).text, "addr == 4");
}

// The store compiles the saved filter when it is set and hands out that one compiled filter
// until the text changes, however the text got there.
TEST(SoftwareFilterChoiceTest, StoreCompilesTheSavedFilterOnceWhenSet) {
  CaptureConfig loaded;
  loaded.sw_filter = " addr == 2 ";
  ConfigStore store(loaded);
  const std::shared_ptr<const SavedFilter> first = store.saved_filter();
  ASSERT_TRUE(first->compiled);
  EXPECT_EQ(first->compiled->source(), "addr == 2");
  EXPECT_EQ(first->text, " addr == 2 ");
  EXPECT_EQ(store.saved_filter(), first);
  // Other settings leave it alone.
  store.update([](CaptureConfig& config) { config.speed = "hs"; });
  EXPECT_EQ(store.saved_filter(), first);

  zub::test::TempDir dir;
  filter_software(dir.path(), store, "  resp == NAK ");
  const std::shared_ptr<const SavedFilter> set = store.saved_filter();
  EXPECT_NE(set, first);
  EXPECT_EQ(set->text, "resp == NAK");
  ASSERT_TRUE(set->compiled);
  EXPECT_EQ(set->compiled->source(), "resp == NAK");
  EXPECT_EQ(store.saved_filter(), set);
  // A text that does not compile is refused and the compiled filter stays.
  EXPECT_THROW(filter_software(dir.path(), store, "resp =="), core::CoreError);
  EXPECT_EQ(store.saved_filter(), set);

  filter_software(dir.path(), store, std::nullopt);
  EXPECT_FALSE(store.saved_filter()->compiled);
  EXPECT_FALSE(store.saved_filter()->text);

  store.update([](CaptureConfig& config) { config.sw_filter = "ep == 1"; });
  ASSERT_TRUE(store.saved_filter()->compiled);
  EXPECT_EQ(store.saved_filter()->compiled->source(), "ep == 1");
}

}  // namespace
}  // namespace zub::capture
