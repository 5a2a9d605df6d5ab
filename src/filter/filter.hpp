// The software filter: compiles an expression such as `addr == 3 && resp in (NAK, STALL)`
// once, then decides for each transaction whether it matches.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "proto/record.hpp"

namespace zub::filter {

// The syntax tree and the evaluation program behind a filter (filter/filter_parts.hpp).
struct CompiledFilterParts;

// Immutable once compiled; copies share the compiled form, so a copy is cheap and copies may
// be used from several threads at once.
class CompiledFilter {
 public:
  // The trimmed expression text, as stored and echoed.
  const std::string& source() const noexcept { return source_; }

  // Whether a transaction matches. Safe to call under a lock: no allocation, no recursion.
  // Requires: not moved from.
  bool matches(const proto::Transaction& transaction) const noexcept;

 private:
  friend CompiledFilter compile_filter(std::string_view text);
  friend const CompiledFilterParts& filter_parts(const CompiledFilter& filter) noexcept;
  // Only compile_filter makes one, so every filter has its parts.
  CompiledFilter(std::string source, std::shared_ptr<const CompiledFilterParts> parts);

  std::string source_;
  std::shared_ptr<const CompiledFilterParts> parts_;
};

// The longest expression compile_filter takes, trimmed. Filters come from request bodies of
// megabytes; far longer than anyone writes, this still bounds the work per transaction.
inline constexpr size_t kMaxFilterBytes = 16 * 1024;

// Trims the text (Unicode white space) and compiles it. Pure: the same text always gives
// the same result.
// Throws: CoreError (config, "filter error at column {}: {}"), the column counted in the
// trimmed text; callers put it in context ("software filter: {}"). A trimmed text longer than
// kMaxFilterBytes is refused at the column after the limit before anything else is looked at.
CompiledFilter compile_filter(std::string_view text);

// Whether a transaction record matches; other records never reach a filter and do not match.
bool eval_filter(const CompiledFilter& filter, const proto::CaptureRecord& record) noexcept;
inline bool eval_filter(const CompiledFilter& filter, const proto::Transaction& transaction) noexcept {
  return filter.matches(transaction);
}

}  // namespace zub::filter
