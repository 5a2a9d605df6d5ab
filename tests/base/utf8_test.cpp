// Shared UTF-8 helpers: validation, repair, encoding and white-space trimming.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace zub::base {
namespace {

// An overlong form, a surrogate or a code point above U+10FFFF becomes one U+FFFD per byte: two,
// three and four replacements here. A sequence cut short at the end becomes a single U+FFFD.
TEST(Utf8Test, ValidationAndRepair) {
  struct Row {
    const char* name;
    std::string_view bytes;
    bool valid;
    std::string_view repaired;
  };
  const Row rows[] = {
      {"ascii", "abc", true, "abc"},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", true, "\xC3\xA9\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"overlong", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated at end", "a\xE2\x82", false, "a\xEF\xBF\xBD"},
      {"lone continuation", "\x80z", false, "\xEF\xBF\xBDz"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
    EXPECT_EQ(repair_utf8(row.bytes), row.repaired);
  }
}

// U+10FFFF is the largest code point, and it must still encode validly. `next_code_point` decodes
// one code point and moves `pos` to the end of its bytes.
TEST(Utf8Test, EncodeAndDecodeRoundTrip) {
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    append_utf8(text, c);
    EXPECT_TRUE(is_valid_utf8(text));
    size_t pos = 0;
    EXPECT_EQ(next_code_point(text, pos), c);
    EXPECT_EQ(pos, text.size());
  }
}

// Unicode White_Space, such as NBSP, EM SPACE and IDEOGRAPHIC SPACE, is removed from both ends,
// while ZERO WIDTH SPACE is kept. Trimming stops at the first invalid byte, so an overlong
// encoding of a space stays, and text made only of spaces trims to empty.
TEST(Utf8Test, TrimsUnicodeSpaceAndStopsAtInvalidBytes) {
  struct Row {
    std::string_view text;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {" \t\r\nZUB0001\n", "ZUB0001"},
      {"\xC2\xA0\xE2\x80\x83ZUB\xE3\x80\x80", "ZUB"},  // NBSP, EM SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},         // ZERO WIDTH SPACE is not White_Space
      {"\xFF a \xFF", "\xFF a \xFF"},                   // invalid bytes end the trimming
      {"\xC0\xA0x", "\xC0\xA0x"},                       // an overlong space is no space
      {" \xC2\xA0 ", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(trim_unicode_space(row.text), row.trimmed);
  }
}

}  // namespace
}  // namespace zub::base
