// UTF-8 validation, repair, encoding, decoding and white space.
#include "base/utf8.hpp"

namespace zub::base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Length of the well-formed sequence at `pos`, or 0 when it is not one.
size_t valid_length_at(std::string_view text, size_t pos) noexcept {
  const unsigned char* p = bytes_of(text) + pos;
  if (*p < 0x80) return 1;
  const Utf8Sequence sequence = scan_utf8(p, bytes_of(text) + text.size());
  return sequence.valid ? sequence.length : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t length = valid_length_at(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const unsigned char* begin = bytes_of(bytes);
  const unsigned char* end = begin + bytes.size();
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (begin[pos] < 0x80) {
      out.push_back(bytes[pos++]);
      continue;
    }
    const Utf8Sequence sequence = scan_utf8(begin + pos, end);
    if (sequence.valid) {
      out.append(bytes.substr(pos, sequence.length));
    } else {
      out.append(kReplacement);
    }
    pos += sequence.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t next_code_point(std::string_view text, size_t& pos) noexcept {
  const auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  const char32_t lead = at(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  if (lead < 0xE0) {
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

std::string_view trim_unicode_space(std::string_view text) noexcept {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = valid_length_at(text, begin);
    if (length == 0) break;
    size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most three continuation bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (valid_length_at(text, start) != end - start) break;
    size_t probe = start;
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zub::base
