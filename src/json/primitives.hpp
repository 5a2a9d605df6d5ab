// JSON text primitives shared by the value writer and the streaming writer: strings, numbers.
#pragma once

#include <cstdint>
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

}  // namespace zub::json
