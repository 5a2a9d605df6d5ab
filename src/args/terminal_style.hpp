// Whether help and errors may be coloured, and how wide they may be, from the environment and
// the terminal the text goes to.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/data_dir.hpp"  // EnvLookup

namespace zub::args {

struct TextStyle {
  bool color = false;
  size_t width = 100;  // columns to wrap help texts to
};

constexpr size_t kFallbackWidth = 100;
constexpr size_t kMinWidth = 20;

// CLICOLOR_FORCE (set, not "0") forces colour; else NO_COLOR (set, not empty) or CLICOLOR=0
// turn it off; else colour needs a terminal whose TERM is set and not "dumb", or CI set.
bool color_allowed(bool is_terminal, const platform::EnvLookup& env);

// COLUMNS when it is a positive decimal number, else the terminal's width, else 100; never
// below 20.
size_t text_width(std::optional<size_t> terminal_columns, const platform::EnvLookup& env);

// The style of a stream given by its descriptor (1 or 2), asking the terminal itself.
TextStyle style_for_fd(int fd, const platform::EnvLookup& env = platform::process_env);

}  // namespace zub::args
