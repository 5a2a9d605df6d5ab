// Percent-encoding of the query keys and values the command line puts into API paths.
#pragma once

#include <string>
#include <string_view>

namespace zub::service {

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits ("/" is %2F,
// a non-ASCII character one triple per UTF-8 byte).
std::string percent_encode(std::string_view text);

// The same rule, used for the serial of the status request.
inline std::string encode_query_component(std::string_view text) { return percent_encode(text); }

}  // namespace zub::service
