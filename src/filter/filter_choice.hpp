// The software filter a records query or an export applies: the request's own text when it
// has one (even a blank one), else the saved filter, compiled once when it was set.
#pragma once

#include <optional>
#include <string>

#include "filter/filter.hpp"

namespace zub::filter {

// The saved filter text with what compiling it gave. Immutable once made and shared, so a
// query or an export takes it without compiling anything.
struct SavedFilter {
  std::optional<std::string> text;         // as saved, untrimmed
  std::optional<CompiledFilter> compiled;  // none: no text, a blank one, or an error
  std::optional<std::string> error;        // the compile error's text
};

// Compiles `text` once for later queries and exports. Never throws for a text that does not
// compile: its error is kept, and every use of the filter fails with it.
SavedFilter compile_saved_filter(const std::optional<std::string>& text);

// The filter in effect and the text it came from (none: no filter, also for a blank text).
struct ChosenFilter {
  std::optional<std::string> text;  // untrimmed
  std::optional<CompiledFilter> compiled;
};

// The request's filter compiled when given, else the saved one.
// Throws CoreError (Config) "software filter: {}" with the compile error's text.
ChosenFilter choose_filter(const std::optional<std::string>& request_filter, const SavedFilter& saved);

}  // namespace zub::filter
