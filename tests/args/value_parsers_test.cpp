// Size and duration texts: results, truncation versus ceiling, and the exact messages.
#include "args/value_parsers.hpp"

#include <gtest/gtest.h>

#include "support/expect_core_error.hpp"

namespace zub::args {
namespace {

using base::ErrorKind;

struct SizeCase {
  const char* input;
  uint64_t bytes;
};

// Suffixes are powers of 1024 in any case, with an optional "B" or "iB". A fraction is truncated
// down: "1.9" gives 1, and "1.0000001k" gives 1024.0001, which becomes 1024. "16777216t" is 2^24 ×
// 2^40 = 2^64, one past the largest `uint64_t`, and it saturates to `UINT64_MAX`.
TEST(ParseSize, AcceptedTexts) {
  const SizeCase cases[] = {
      {"10", 10},
      {"1.5k", 1536},
      {"1.5K", 1536},
      {".5k", 512},
      {"1.", 1},
      {"1.9", 1},
      {"1.0000001k", 1024},
      {"10 MiB", 10485760},
      {"10MB", 10485760},
      {"10mib", 10485760},
      {"50G", 53687091200},
      {"64M", 67108864},
      {"1TB", 1099511627776},
      {"1 B", 1},
      {"  2k  ", 2048},
      {"\xE3\x80\x80" "3kb\t\n", 3072},  // ideographic space and ASCII white space trimmed
      {"16777216t", UINT64_MAX},         // exactly 2^64 saturates
      {"007", 7},                        // leading zeros are decimal, not octal
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_size(c.input), c.bytes);
  }
}

struct ErrorCase {
  const char* input;
  const char* message;
};

// Signs, a bare dot and a repeated dot are invalid, and the message quotes the input untrimmed. An
// exponent or a hex prefix is read as an unknown suffix, shown lower-cased ("5XB" gives `xb`).
// Sizes below one byte, zero included, are out of range. "16777217t" lies above 2^64 and is
// refused, unlike "16777216t", which saturates.
TEST(ParseSize, RefusedTextsNameTheProblem) {
  const ErrorCase cases[] = {
      {"", "empty size"},
      {"   ", "empty size"},
      {"-1", "invalid size `-1`"},
      {"+5", "invalid size `+5`"},
      {"K", "invalid size `K`"},
      {" 1.5.5k ", "invalid size ` 1.5.5k `"},  // quoted as typed, untrimmed
      {".", "invalid size `.`"},
      {"1e3", "unknown size suffix `e3` (use K, M, G or T)"},
      {"5XB", "unknown size suffix `xb` (use K, M, G or T)"},
      {"1bb", "unknown size suffix `bb` (use K, M, G or T)"},
      {"0x10", "unknown size suffix `x10` (use K, M, G or T)"},
      {"0", "size `0` is out of range"},
      {"0.5", "size `0.5` is out of range"},
      {"0.9999", "size `0.9999` is out of range"},
      {"16777217t", "size `16777217t` is out of range"},
      {"1" "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
       nullptr},  // beyond a double: out of range, message checked below
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    // The input is a 1 followed by hundreds of zeros, too long to repeat in the table, so the
    // expected message is built from the input itself.
    if (c.message == nullptr) {
      EXPECT_CORE_ERROR(parse_size(c.input), ErrorKind::Config, std::string("size `") + c.input + "` is out of range");
    } else {
      EXPECT_CORE_ERROR(parse_size(c.input), ErrorKind::Config, c.message);
    }
  }
}

struct DurationCase {
  const char* input;
  uint64_t micros;
};

// Each unit is converted to microseconds and rounded up to a whole one: 1500ns is 1.5µs, which
// becomes 2, and 0.1ns becomes 1. Zero stays 0. "MS" means milliseconds because suffixes are
// case-insensitive, and both the micro sign and Greek mu count as "u".
TEST(ParseDuration, AcceptedTextsRoundUpToWholeMicroseconds) {
  const DurationCase cases[] = {
      {"100", 100},
      {"100us", 100},
      {"100\xC2\xB5s", 100},  // micro sign
      {"100\xCE\xBCs", 100},  // Greek small mu
      {"100\xC2\xB5S", 100},  // the S is ASCII and lower-cased
      {"1ms", 1000},
      {"1.5ms", 1500},
      {"1s", 1000000},
      {"0.5s", 500000},
      {".5s", 500000},
      {"2 s", 2000000},
      {"1MS", 1000},
      {"1ns", 1},
      {"1500ns", 2},
      {"0.1ns", 1},
      {"0", 0},
      {"0ns", 0},
      {"0.3s", 300000},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = parse_duration(c.input);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<uint64_t>(result), c.micros);
  }
}

// Unlike `parse_size`, these failures come back as the string alternative, not as a thrown error.
// "20000000000000s" is 2×10^19 µs, above the `uint64_t` limit of about 1.8×10^19. Capital Mu is
// only lower-cased where its ASCII "S" is, so it stays unknown.
TEST(ParseDuration, RefusedTextsNameTheProblem) {
  const ErrorCase cases[] = {
      {"", "empty duration"},
      {" \t ", "empty duration"},
      {"1m", "unknown duration suffix `m` (use ns, us, ms or s)"},
      {"1e3", "unknown duration suffix `e3` (use ns, us, ms or s)"},
      {"1h", "unknown duration suffix `h` (use ns, us, ms or s)"},
      {"1\xCE\x9CS", "unknown duration suffix `\xCE\x9Cs` (use ns, us, ms or s)"},  // capital Mu is not micro
      {"-1s", "invalid duration `-1s`"},
      {".", "invalid duration `.`"},
      {"20000000000000s", "duration `20000000000000s` is out of range"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = parse_duration(c.input);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }
}

}  // namespace
}  // namespace zub::args
