// UTF-8 checks for request heads: strict validation, lossy repair and Unicode white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zub::service {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` as UTF-8 with every ill-formed sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
// Requires: is_valid_utf8(text), pos < text.size().
char32_t next_code_point(std::string_view text, size_t& pos) noexcept;

// The Unicode White_Space property (tabs, line ends, spaces, NEL, NBSP, the U+2000 block, ...).
bool is_unicode_space(char32_t c) noexcept;

// `text` without Unicode white space at either end. Requires: is_valid_utf8(text).
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace zub::service
