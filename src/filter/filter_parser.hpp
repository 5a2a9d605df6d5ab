// Parser of the software filter language: tokens to syntax tree, with the compile errors
// and their columns.
#pragma once

#include <cstddef>
#include <string_view>

#include "filter/filter_ast.hpp"

namespace zub::filter {

// How deep parentheses and runs of "!" may nest. Filters come from request bodies, request
// targets and config.json, so the depth that the parser (and everything that walks the tree)
// recurses to has to be bounded; a person writing a filter never gets near it.
inline constexpr size_t kMaxFilterNesting = 128;

// Parses a trimmed expression. The whole text is lexed before parsing, so a lexical error
// anywhere wins over a syntax error before it.
// Throws: CoreError (config, "filter error at column {}: {}").
FilterTree parse_filter(std::string_view trimmed);

}  // namespace zub::filter
