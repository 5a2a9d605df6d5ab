// What a compiled filter holds behind its header: the syntax tree and the program built from
// it. For the filter's own code, its tests and its fuzz target; callers use filter/filter.hpp.
#pragma once

#include "filter/filter.hpp"
#include "filter/filter_ast.hpp"
#include "filter/filter_program.hpp"

namespace zub::filter {

struct CompiledFilterParts {
  // The syntax tree, for inspection; evaluation uses the precomputed program.
  FilterTree tree;
  FilterProgram program;
};

const CompiledFilterParts& filter_parts(const CompiledFilter& filter) noexcept;

}  // namespace zub::filter
