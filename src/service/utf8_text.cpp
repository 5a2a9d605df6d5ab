// UTF-8 checks for request heads.
#include "service/utf8_text.hpp"

namespace zub::service {

namespace {

// Appended by repair_utf8 in place of each invalid subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `pos`, or the length of its maximal
// invalid subpart negated (at least 1), following the Unicode recommended practice.
int sequence_length(std::string_view bytes, size_t pos) noexcept {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t lead = at(pos);
  if (lead < 0x80) return 1;
  // need counts the continuation bytes. low and high bound only the first continuation byte; later
  // ones take the full 80..BF range.
  int need = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Lone continuation bytes, C0, C1 and F5..FF are invalid by themselves, so only this one byte
    // counts as invalid.
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut off at the end counts its lead plus the good continuations seen so far. For
    // example, a trailing E2 82 gives -2, so both bytes become one replacement.
    if (pos + i >= bytes.size()) return -i;
    const uint8_t b = at(pos + i);
    const uint8_t lo = i == 1 ? low : 0x80;
    const uint8_t hi = i == 1 ? high : 0xBF;
    // For example, E0 80 fails here with -1, so only the lead is invalid and 80 is then judged on
    // its own.
    if (b < lo || b > hi) return -i;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int length = sequence_length(bytes, pos);
    if (length < 0) return false;
    pos += static_cast<size_t>(length);
  }
  return true;
}

// Each maximal invalid subpart becomes one replacement. Length is never 0, so pos always advances
// and the loop ends. A single invalid byte grows to three, so the reserved size is only a starting
// guess.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const int length = sequence_length(bytes, pos);
    if (length > 0) {
      out.append(bytes.substr(pos, static_cast<size_t>(length)));
      pos += static_cast<size_t>(length);
    } else {
      out.append(kReplacement);
      pos += static_cast<size_t>(-length);
    }
  }
  return out;
}

// Expects pos at the start of a well-formed sequence inside text, as is_valid_utf8 accepts. It
// reads up to three more bytes without checking bounds and picks the sequence length from the lead
// byte's range.
char32_t next_code_point(std::string_view text, size_t& pos) noexcept {
  const auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(text[i])); };
  const char32_t lead = at(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const char32_t c = ((lead & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    pos += 2;
    return c;
  }
  if (lead < 0xF0) {
    const char32_t c = ((lead & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    pos += 3;
    return c;
  }
  const char32_t c = ((lead & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                     (at(pos + 3) & 0x3F);
  pos += 4;
  return c;
}

bool is_unicode_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Expects valid UTF-8 and returns a view into text. Empty or all-space text gives an empty view,
// because begin reaches the end and the backward loop never runs.
std::string_view trim_unicode_space(std::string_view text) noexcept {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    // Decoding from the lead found above checks the whole last code point. Because the backward
    // step stops at begin, the trim never reaches back past the part already trimmed from the
    // front.
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zub::service
