// The software filter: compiles an expression such as `addr == 3 && resp in (NAK, STALL)`
// once, then decides for each transaction whether it matches.
#pragma once

#include <string>
#include <string_view>

#include "filter/filter_ast.hpp"
#include "filter/filter_program.hpp"
#include "proto/record.hpp"

namespace zub::proto {

class CompiledFilter {
 public:
  // The trimmed expression text, as stored and echoed.
  const std::string& source() const noexcept { return source_; }
  // The syntax tree, for inspection; evaluation uses the precomputed program.
  const FilterTree& tree() const noexcept { return tree_; }

  // Whether a transaction matches. Safe to call under a lock: no allocation, no recursion.
  bool matches(const Transaction& transaction) const noexcept { return program_.matches(transaction); }

 private:
  friend CompiledFilter compile_filter(std::string_view text);
  // Only compile_filter makes one, so every filter has a tree.
  CompiledFilter() = default;

  std::string source_;
  FilterTree tree_;
  FilterProgram program_;
};

// Trims the text (Unicode white space) and compiles it. Pure: the same text always gives
// the same result.
// Throws: CoreError (config, "filter error at column {}: {}"), the column counted in the
// trimmed text; callers put it in context ("software filter: {}").
CompiledFilter compile_filter(std::string_view text);

// Whether a transaction record matches; other records never reach a filter and do not match.
bool eval_filter(const CompiledFilter& filter, const CaptureRecord& record) noexcept;
inline bool eval_filter(const CompiledFilter& filter, const Transaction& transaction) noexcept {
  return filter.matches(transaction);
}

}  // namespace zub::proto
