// Size and duration texts typed by the user ("50G", "2ms") turned into bytes and microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zub::args {

// Bytes of a size text: a decimal number (digits and at most one point) and an optional
// suffix b, k, kb, kib, m, ... tib, every factor a power of 1024; truncated toward zero.
// Throws CoreError (Config) "empty size", "invalid size `{}`",
// "unknown size suffix `{}` (use K, M, G or T)" or "size `{}` is out of range".
uint64_t parse_size(std::string_view text);

// Whole microseconds of a duration text: the same number, an optional suffix ns, us, µs, μs,
// ms or s, rounded up. Returns the count, or one of the messages "empty duration",
// "invalid duration `{}`", "unknown duration suffix `{}` (use ns, us, ms or s)",
// "duration `{}` is out of range" (the argument parser reports it as the reason).
std::variant<uint64_t, std::string> parse_duration(std::string_view text);

}  // namespace zub::args
