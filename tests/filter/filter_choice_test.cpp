// The software filter of queries and exports: the request's own text or the saved filter,
// compiled once when saved.
#include "filter/filter_choice.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"

namespace zub::filter {
namespace {

using base::ErrorKind;

// Returns the message of the CoreError that compile_filter throws for text, or an empty string
// when the text compiles. Expected messages therefore follow the compiler's own wording.
std::string compile_error_of(const std::string& text) {
  try {
    (void)compile_filter(text);
  } catch (const base::CoreError& error) {
    return error.message();
  }
  return {};
}

// A request text replaces the saved filter even when it is blank, and a blank text means no filter
// at all. A non-blank text, given or saved, is kept untrimmed in chosen.text.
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
    // compile_saved_filter runs once per row, and choose_filter then only picks between its result
    // and the request text.
    const ChosenFilter chosen = choose_filter(row.request, compile_saved_filter(row.saved));
    EXPECT_EQ(chosen.text, row.chosen);
    ASSERT_EQ(chosen.compiled.has_value(), row.chosen.has_value());
    if (chosen.compiled) {
      // Compiled forms are compared through source(), so trimming the chosen text must give the
      // same source as compiling it directly.
      EXPECT_EQ(chosen.compiled->source(), compile_filter(*row.chosen).source());
    }
  }
}

// A saved text that fails to compile keeps the compiler's message. Each choose_filter call that
// falls back to it raises a Config error with that message behind a "software filter: " prefix,
// and a request text that fails to compile raises the same.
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

}  // namespace
}  // namespace zub::filter
