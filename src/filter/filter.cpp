// Compiling software filter expressions.
#include "filter/filter.hpp"

#include <utility>

#include <fmt/format.h>

#include "filter/filter_error.hpp"
#include "filter/filter_lexer.hpp"
#include "filter/filter_parser.hpp"
#include "filter/filter_parts.hpp"

namespace zub::filter {

CompiledFilter::CompiledFilter(std::string source, std::shared_ptr<const CompiledFilterParts> parts)
    : source_(std::move(source)), parts_(std::move(parts)) {}

// Dereferences without a check. Every filter made by compile_filter has parts, but a moved-from
// one does not.
const CompiledFilterParts& filter_parts(const CompiledFilter& filter) noexcept { return *filter.parts_; }

CompiledFilter compile_filter(std::string_view text) {
  const std::string_view trimmed = trim_filter_text(text);
  if (trimmed.empty()) throw filter_error(0, "empty filter expression");
  if (trimmed.size() > kMaxFilterBytes) {
    // With the limit at 16384 bytes the error names column 16385, and nothing is parsed first.
    throw filter_error(kMaxFilterBytes + 1, fmt::format("expression longer than {} bytes", kMaxFilterBytes));
  }
  // The trimmed copy is both what gets parsed and what source() returns, so error columns count
  // within it.
  std::string source(trimmed);
  auto parts = std::make_shared<CompiledFilterParts>();
  parts->tree = parse_filter(source);
  // The program is built from the finished tree, and both live in one shared block that copies of
  // the filter share.
  parts->program = FilterProgram::build(parts->tree);
  return CompiledFilter(std::move(source), std::move(parts));
}

}  // namespace zub::filter
