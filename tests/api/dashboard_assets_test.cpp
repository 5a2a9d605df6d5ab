// The embedded dashboard files and the token put into them.
#include "api/dashboard_assets.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zub::api {
namespace {

// The search resumes after the end of each match, so matches never overlap: "aaaa" with part "aa"
// counts 2.
size_t occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// with_token replaces each complete placeholder from left to right. In "___ZUB_TOKEN__" the match
// starts at the second underscore, so the first one is kept ("_t0k"). Text put in is never
// searched again, and a cut-off placeholder at the end is left as it is.
TEST(DashboardAssets, TokenReplacesEveryPlaceholderOnce) {
  struct Case {
    const char* name;
    std::string file;
    std::string token;
    std::string expected;
  };
  const Case cases[] = {
      {"empty file", "", "t0k", ""},
      {"only the placeholder", "__ZUB_TOKEN__", "t0k", "t0k"},
      {"two, with text around", "a__ZUB_TOKEN__b__ZUB_TOKEN__", "t0k", "at0kbt0k"},
      {"a cut-off placeholder at the end stays", "x__ZUB_TOKEN_", "t0k", "x__ZUB_TOKEN_"},
      {"overlapping start", "___ZUB_TOKEN__", "t0k", "_t0k"},
      {"the inserted token is not scanned again", "__ZUB_TOKEN__", "__ZUB_TOKEN__", "__ZUB_TOKEN__"},
      {"bytes kept as they are", "\r\n\xE2\x80\x94__ZUB_TOKEN__\r\n", "t0k", "\r\n\xE2\x80\x94t0k\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_token(c.file, c.token), c.expected);
  }
}

// The page holds no placeholder, so it comes back unchanged. The script holds exactly one, so a
// 64-byte token changes its size by 64 minus the placeholder's length.
TEST(DashboardAssets, EmbeddedFiles) {
  const WebAssets& assets = embedded_web_assets();
  EXPECT_EQ(assets.display_name, "Zubra");
  EXPECT_FALSE(assets.index_html.empty());
  EXPECT_EQ(occurrences(assets.index_html, kTokenPlaceholder), 0u);
  EXPECT_EQ(with_token(assets.index_html, "t0k"), assets.index_html) << "the page comes back byte for byte";
  EXPECT_EQ(occurrences(assets.app_js, kTokenPlaceholder), 1u);
  const std::string script = with_token(assets.app_js, std::string(64, 'a'));
  EXPECT_EQ(script.size(), assets.app_js.size() - kTokenPlaceholder.size() + 64);
  EXPECT_EQ(occurrences(script, kTokenPlaceholder), 0u);
}

}  // namespace
}  // namespace zub::api
