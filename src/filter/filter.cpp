// Compiling software filter expressions and applying them to records.
#include "filter/filter.hpp"

#include "filter/filter_error.hpp"
#include "filter/filter_lexer.hpp"
#include "filter/filter_parser.hpp"

namespace zub::proto {

CompiledFilter compile_filter(std::string_view text) {
  const std::string_view trimmed = trim_filter_text(text);
  if (trimmed.empty()) throw filter_error(0, "empty filter expression");
  CompiledFilter filter;
  filter.source_ = std::string(trimmed);
  filter.tree_ = parse_filter(filter.source_);
  filter.program_ = FilterProgram::build(filter.tree_);
  return filter;
}

bool eval_filter(const CompiledFilter& filter, const CaptureRecord& record) noexcept {
  const Transaction* transaction = record.if_transaction();
  return transaction != nullptr && filter.matches(*transaction);
}

}  // namespace zub::proto
