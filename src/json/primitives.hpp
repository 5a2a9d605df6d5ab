// JSON text primitives shared by the value writer and the streaming writer: strings, numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zub::json {

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \f \n \r \t, other control
// characters as \u00xx (lower-case hex), '/' and non-ASCII raw. Invalid UTF-8 is replaced by
// U+FFFD (one per maximal invalid subsequence), so writing never fails.
void append_string(std::string& out, std::string_view text);

void append_unsigned(std::string& out, uint64_t number);
void append_signed(std::string& out, int64_t number);

// Shortest text that reads back as the same double. Plain decimal for exponents -5..15, with
// ".0" on whole values ("3.0", "-0.0", "0.00001"); otherwise "1e16", "1e-7",
// "1.8446744073709552e19" (no '+', no leading zeros in the exponent). Non-finite: "null".
void append_double(std::string& out, double number);

// append_double into a fresh string; non-finite values give "NaN", "inf" or "-inf" (for messages).
std::string format_double(double number);

// ---- The put_* forms write into a caller's buffer and return the end. The hot paths assemble
// whole tokens in a buffer; the short cases are inline so that literal keys fold at compile time.

inline constexpr size_t kNumberTextMax = 32;  // room put_unsigned, put_signed and put_double need

char* put_double(char* at, double number);
char* put_signed(char* at, int64_t number);
char* put_unsigned_wide(char* at, uint64_t number);

inline char* put_unsigned(char* at, uint64_t number) {
  if (number < 10) {
    *at = static_cast<char>('0' + number);
    return at + 1;
  }
  if (number < 100) {
    at[0] = static_cast<char>('0' + number / 10);
    at[1] = static_cast<char>('0' + number % 10);
    return at + 2;
  }
  return put_unsigned_wide(at, number);
}

// True for bytes a JSON string holds as they are: printable ASCII other than '"' and '\'.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = false;
  table['\\'] = false;
  return table;
}();

// True when every byte of `chunk` is plain (see kPlainByte): no byte below 0x20 or above 0x7F,
// none equal to '"' or '\\'. Word-at-a-time, for 8 or 4 bytes.
template <typename Word>
inline bool plain_word(Word chunk) {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080);
  const Word below_space = static_cast<Word>((chunk - kOnes * 0x20) & ~chunk);
  const Word quote = chunk ^ static_cast<Word>(kOnes * '"');
  const Word backslash = chunk ^ static_cast<Word>(kOnes * '\\');
  const Word has_quote = static_cast<Word>((quote - kOnes) & ~quote);
  const Word has_backslash = static_cast<Word>((backslash - kOnes) & ~backslash);
  return ((below_space | has_quote | has_backslash | chunk) & kHigh) == 0;
}

inline bool plain_chunk(uint64_t chunk) { return plain_word(chunk); }

// Copies one word from `from` to `to` when all its bytes are plain.
template <typename Word>
inline bool copy_plain_word(char* to, const char* from) {
  Word chunk;
  std::memcpy(&chunk, from, sizeof chunk);
  if (!plain_word(chunk)) return false;
  std::memcpy(to, &chunk, sizeof chunk);
  return true;
}

// `text` in quotes when every byte is plain (needs text.size() + 2 bytes); nullptr when some
// byte needs append_string. Short texts are checked with two overlapping words, not a loop.
inline char* put_plain_string(char* at, std::string_view text) {
  const char* p = text.data();
  const size_t size = text.size();
  *at++ = '"';
  if (size >= 8) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      if (!copy_plain_word<uint64_t>(at + i, p + i)) return nullptr;
    }
    if (i < size && !copy_plain_word<uint64_t>(at + size - 8, p + size - 8)) return nullptr;
  } else if (size >= 4) {
    if (!copy_plain_word<uint32_t>(at, p) || !copy_plain_word<uint32_t>(at + size - 4, p + size - 4)) return nullptr;
  } else {
    for (size_t i = 0; i < size; ++i) {
      if (!kPlainByte[static_cast<unsigned char>(p[i])]) return nullptr;
      at[i] = p[i];
    }
  }
  at += size;
  *at++ = '"';
  return at;
}

}  // namespace zub::json
