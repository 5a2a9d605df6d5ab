// Checks of the capture settings: cache limits, hardware filter, speed names.
#include "config/capture_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"

namespace zub::config {
namespace {

using base::ErrorKind;

// This is 2^20 bytes; the limits below are stated in MiB.
constexpr uint64_t kMiB = 1'048'576;

// The rows imply three rules: the quota is at least 1 MiB, the segment is at least 4 MiB, and the
// segment is no larger than the quota. Where two rules fail, the quota minimum is reported before
// the segment minimum, as the row with quota 1 MiB − 1 and segment 0 shows. A segment equal to the
// quota passes.
TEST(CacheLimits, FirstFailingCheckDecides) {
  struct Case {
    const char* name;
    uint64_t quota;
    uint64_t segment;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"segment above a 1 MiB quota", kMiB, 4 * kMiB, "cache segment must not exceed the cache quota"},
      {"both 4 MiB", 4 * kMiB, 4 * kMiB, std::nullopt},
      {"quota below 1 MiB wins over segment 0", kMiB - 1, 0, "cache quota must be at least 1 MiB"},
      {"segment one byte below 4 MiB", 53'687'091'200, 4 * kMiB - 1, "cache segment must be at least 4 MiB"},
      {"defaults", 53'687'091'200, 64 * kMiB, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_CORE_ERROR(validate_cache_limits(c.quota, c.segment), ErrorKind::Config, *c.error);
    } else {
      EXPECT_NO_THROW(validate_cache_limits(c.quota, c.segment));
    }
  }
}

// The default masks, 0x7F and 3, are the widest the checks accept (7 and 2 bits), so a row fails
// only on what it changes.
HwFilter filter_with(std::vector<HwCondition> conditions, uint8_t resp_mask = 0x7F, uint8_t stat_mask = 3) {
  HwFilter filter;
  filter.conditions = std::move(conditions);
  filter.resp_mask = resp_mask;
  filter.stat_mask = stat_mask;
  return filter;
}

HwCondition condition(uint8_t addr, uint8_t ep) {
  HwCondition c;
  c.addr = addr;
  c.ep = ep;
  return c;
}

// The rows fix the order of checks: the condition count comes before the response mask, the
// response mask before the status mask, and the address before the endpoint. Every condition is
// checked, not only the first. A full 0xFF type mask passes, and being disabled does not exempt a
// filter from the checks.
TEST(HwFilterCheck, FirstFailingCheckDecides) {
  struct Case {
    const char* name;
    HwFilter filter;
    std::optional<std::string> error;
  };
  HwFilter all_types = filter_with({});
  all_types.type_mask = 0xFF;
  // Address 128 is one past the highest valid address, so this filter is invalid apart from being
  // switched off.
  HwFilter disabled_but_bad = filter_with({condition(128, 0)});
  disabled_but_bad.enabled = false;
  const std::vector<Case> cases = {
      {"nine conditions and a bad response mask", filter_with(std::vector<HwCondition>(9), 0xFF),
       "at most 8 hardware filter conditions"},
      {"eight conditions", filter_with(std::vector<HwCondition>(8)), std::nullopt},
      {"response 0x80 and status 4", filter_with({}, 0x80, 4), "response mask is 7 bits"},
      {"status 4", filter_with({}, 0x7F, 4), "status mask is 2 bits"},
      {"type mask 0xFF", all_types, std::nullopt},
      {"address 200 and endpoint 20", filter_with({condition(200, 20)}), "filter address must be 0..127"},
      {"second condition endpoint 16", filter_with({condition(1, 1), condition(2, 16)}),
       "filter endpoint must be 0..15"},
      {"address 127 endpoint 15", filter_with({condition(127, 15)}), std::nullopt},
      {"disabled filter is checked too", disabled_but_bad, "filter address must be 0..127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      EXPECT_CORE_ERROR(validate_hw_filter(c.filter), ErrorKind::Config, *c.error);
    } else {
      EXPECT_NO_THROW(validate_hw_filter(c.filter));
    }
  }
}

// parse_speed maps hs, fs, ls and fs_pre with their aliases to 0 through 3, ignoring letter case.
// Anything else gives 4, including "auto", the empty string, surrounding blanks and near spellings
// such as "fs-pre" or "1,5".
TEST(SpeedNames, AliasesAndLetterCase) {
  struct Case {
    const char* text;
    uint8_t code;
  };
  const std::vector<Case> cases = {
      {"hs", 0},     {"HS", 0},     {"high", 0},     {"480", 0},   {"fs", 1},        {"Full", 1},
      {"12", 1},     {"ls", 2},     {"LOW", 2},      {"1.5", 2},   {"fs_pre", 3},    {"FS_PRE", 3},
      {"fspre", 3},  {"Pre", 3},    {" hs", 4},      {"hs ", 4},   {"high speed", 4}, {"auto", 4},
      {"", 4},       {"1,5", 4},    {"fs-pre", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_speed(c.text), c.code);
  }
  // is_auto_speed ignores case but accepts no extra characters.
  EXPECT_TRUE(is_auto_speed("auto"));
  EXPECT_TRUE(is_auto_speed("AuTo"));
  EXPECT_FALSE(is_auto_speed(" auto"));
  EXPECT_FALSE(is_auto_speed("autos"));
}

}  // namespace
}  // namespace zub::config
