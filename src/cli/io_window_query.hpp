// The IO-edge window that an export body and the records query carry, as sent: the engine
// checks the channel and the edge word when it turns the window into a trigger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zub::cli {

struct IoWindowQuery {
  uint64_t before_us = 0;           // microseconds kept before each matching edge
  uint64_t after_us = 0;            // microseconds kept after it
  std::optional<uint8_t> channel;   // none: both channels
  std::optional<std::string> edge;  // untrimmed, as sent

  friend bool operator==(const IoWindowQuery&, const IoWindowQuery&) = default;
};

}  // namespace zub::cli
