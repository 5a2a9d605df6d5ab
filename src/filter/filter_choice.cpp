// Compiling the saved filter once, and choosing between it and a request's own.
#include "filter/filter_choice.hpp"

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"

namespace zub::filter {

namespace {

using base::CoreError;
using base::ErrorKind;

// A text that is absent or only Unicode white space counts as no filter.
bool blank(const std::optional<std::string>& text) { return !text || base::trim_unicode_space(*text).empty(); }

CoreError filter_error(const std::string& message) {
  return CoreError(ErrorKind::Config, fmt::format("software filter: {}", message));
}

}  // namespace

SavedFilter compile_saved_filter(const std::optional<std::string>& text) {
  SavedFilter saved;
  saved.text = text;
  // Blank text is kept as given but leaves both compiled and error empty.
  if (blank(text)) return saved;
  try {
    saved.compiled = compile_filter(*text);
  } catch (const CoreError& error) {
    // Only the message is kept, and choose_filter rethrows it on every use.
    saved.error = error.message();
  }
  return saved;
}

ChosenFilter choose_filter(const std::optional<std::string>& request_filter, const SavedFilter& saved) {
  if (request_filter) {
    // A blank request text switches filtering off even when a saved filter exists.
    if (blank(request_filter)) return {};
    try {
      return ChosenFilter{request_filter, compile_filter(*request_filter)};
    } catch (const CoreError& error) {
      throw filter_error(error.message());
    }
  }
  if (blank(saved.text)) return {};
  if (saved.error) throw filter_error(*saved.error);
  // Copying shares the compiled parts, so nothing is compiled per request.
  return ChosenFilter{saved.text, saved.compiled};
}

}  // namespace zub::filter
