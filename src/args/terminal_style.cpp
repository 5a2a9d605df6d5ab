// Colour and width decisions for the parser's output.
#include "args/terminal_style.hpp"

#include <sys/ioctl.h>  // TIOCGWINSZ
#include <unistd.h>     // isatty

#include <algorithm>
#include <charconv>
#include <string>

namespace zub::args {

bool color_allowed(bool is_terminal, const platform::EnvLookup& env) {
  // CLICOLOR_FORCE is checked first, so it turns colour on even with NO_COLOR set or output that
  // is not a terminal.
  if (auto force = env("CLICOLOR_FORCE"); force && !force->empty() && *force != "0") return true;
  if (auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) return false;
  if (auto clicolor = env("CLICOLOR"); clicolor && *clicolor == "0") return false;
  if (!is_terminal) return false;
  const std::optional<std::string> term = env("TERM");
  const bool term_colors = term && !term->empty() && *term != "dumb";
  // CI being set at all, even empty, allows colour on a terminal whose TERM is missing or "dumb".
  return term_colors || env("CI").has_value();
}

size_t text_width(std::optional<size_t> terminal_columns, const platform::EnvLookup& env) {
  size_t width = 0;
  if (auto columns = env("COLUMNS"); columns && !columns->empty()) {
    size_t value = 0;
    const char* end = columns->data() + columns->size();
    const auto [ptr, ec] = std::from_chars(columns->data(), end, value);
    // Text like "80x" or "-5" fails to parse and is ignored; "0" parses but counts as unset, so
    // the terminal width is used next.
    if (ec == std::errc() && ptr == end) width = value;
  }
  if (width == 0 && terminal_columns) width = *terminal_columns;
  if (width == 0) width = kFallbackWidth;
  // E.g. COLUMNS=10 gives 20.
  return std::max(width, kMinWidth);
}

TextStyle style_for_fd(int fd, const platform::EnvLookup& env) {
  const bool terminal = isatty(fd) == 1;
  std::optional<size_t> columns;
  winsize size{};
  // A zero width from the terminal is treated as unknown, leaving COLUMNS or the fallback width.
  if (terminal && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
  return TextStyle{color_allowed(terminal, env), text_width(columns, env)};
}

}  // namespace zub::args
