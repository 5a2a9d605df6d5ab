// Decimal text to number conversions of the software filter: the lexer's number literals
// and the rule by which a text "reads as a number" when compared with a number.
#pragma once

#include <optional>
#include <string_view>

namespace zub::filter {

// The nearest double to an unsigned decimal text of digits with an optional fraction and
// exponent ("12", "1.", ".5", "2.5e-3"); out-of-range values become infinity or zero.
// Requires: the text has that form, with at least one digit before the exponent.
double decimal_to_double(std::string_view digits) noexcept;

// The value of a text that is wholly a decimal number: an optional sign, then digits with an
// optional fraction and exponent, or inf, infinity or nan in any letter case. No blanks, no
// hexadecimal; anything else gives nullopt.
std::optional<double> text_as_number(std::string_view text) noexcept;

}  // namespace zub::filter
