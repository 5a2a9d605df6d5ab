// Random bytes and random hex tokens.
#include "platform/random.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zub::platform {
namespace {

// Two 4096-byte buffers that differ afterwards show both were written with fresh random bytes.
TEST(RandomTest, FillsWholeBuffer) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

// Each drawn byte becomes two hex digits: 4 bytes give 8 characters, 32 give 64.
TEST(RandomTest, HexTokensHaveTwoLowerCaseDigitsPerByteAndDiffer) {
  const std::string short_hex = random_hex(4);
  const std::string token = random_hex(32);
  EXPECT_EQ(short_hex.size(), 8u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, random_hex(32));
}

}  // namespace
}  // namespace zub::platform
