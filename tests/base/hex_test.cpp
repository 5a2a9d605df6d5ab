// Hex encoding of bytes and decoding of digits.
#include "base/hex.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zub::base {
namespace {

// Each byte becomes two lower-case digits, high nibble first: 0x0F gives "0f". `put_hex_lower` and
// `put_hex_upper` return the pointer just past the last written character, which the test uses to
// take the written length.
TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
  const uint8_t pair[] = {0x5A, 0xA5};
  EXPECT_EQ(hex_lower(pair), "5aa5");
  EXPECT_EQ(hex_lower({}), "");

  // Eight characters hold the six digits of three bytes.
  char buffer[8] = {};
  char* end = put_hex_lower(buffer, bytes, 3);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), "000fa0");
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(put_hex_lower(buffer, uint8_t{0xC3}) - buffer)), "c3");
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(put_hex_upper(buffer, uint8_t{0xC3}) - buffer)), "C3");
}

// The bulk encoder takes wide steps for long inputs; every length, start and byte value must
// come out as the one-byte encoder writes it.
TEST(HexTest, BulkEncodingMatchesByteByByteAtEveryLengthAndStart) {
  // Byte i is (7i + 3) mod 256. Since 7 is odd, any 256 consecutive i hit every byte value, and
  // the extra 64 give room for the shifted starts.
  std::vector<uint8_t> bytes(256 + 64);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // The non-zero starts misalign the source, so the wide steps of the bulk path meet every
  // alignment.
  for (size_t start : {size_t{0}, size_t{1}, size_t{5}, size_t{13}}) {
    for (size_t size = 0; size + start <= bytes.size(); ++size) {
      SCOPED_TRACE(testing::Message() << "start " << start << " size " << size);
      std::string expected;
      for (size_t i = 0; i < size; ++i) {
        char two[2];
        put_hex_lower(two, bytes[start + i]);
        expected.append(two, 2);
      }
      // One extra '#' after the 2 × size digits must survive the call, which shows that nothing is
      // written past the end.
      std::string got(2 * size + 1, '#');
      char* end = put_hex_lower(got.data(), bytes.data() + start, size);
      ASSERT_EQ(static_cast<size_t>(end - got.data()), 2 * size);
      EXPECT_EQ(got.back(), '#');  // nothing written past the end
      got.pop_back();
      ASSERT_EQ(got, expected);
    }
  }
}

// The rows just outside each digit range are refused: '/' and ':' next to the decimal digits, '@'
// and '`' next to the letters, 'g', 'G', and a byte above 0x7F.
TEST(HexTest, DecodesDigitsOfEitherCase) {
  struct Row {
    char c;
    int value;
  };
  const Row rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\xC3', -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c);
    EXPECT_EQ(hex_digit_value(row.c), row.value);
  }
  // Encoding a byte and decoding both digits gives back the same byte, for every byte value.
  for (int byte = 0; byte < 256; ++byte) {
    const uint8_t b = static_cast<uint8_t>(byte);
    char two[2];
    put_hex_lower(two, b);
    EXPECT_EQ(hex_digit_value(two[0]) * 16 + hex_digit_value(two[1]), byte);
  }
}

}  // namespace
}  // namespace zub::base
