// IO triggers: which IO edges select records, the time windows around them, and their merging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/record.hpp"

namespace zub::store {

// A trigger as requests carry it.
struct IoWindowQuery {
  uint64_t before_us = 0;
  uint64_t after_us = 0;
  std::optional<uint8_t> channel;  // 0 (IO0) or 1 (IO1); absent: both
  std::optional<std::string> edge;  // "rising", "falling" or "any", blanks around allowed
};

enum class IoEdge : uint8_t { Rising = 0, Falling = 1, Any = 2 };

// A validated trigger; spans in 60 MHz board ticks.
struct IoTrigger {
  uint64_t before_ticks = 0;
  uint64_t after_ticks = 0;
  IoEdge edge = IoEdge::Any;
  bool has_channel = false;
  uint8_t channel = 0;
};

// Board times in ticks, both ends included.
struct IoWindow {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const IoWindow&, const IoWindow&) = default;
};

// Throws CoreError (Config) "IO channel must be 0 or 1" or "unknown IO edge `{}` (use rising,
// falling or any)", checked in that order.
IoTrigger io_trigger_from_query(const IoWindowQuery& query);

// Whether a query with all four values at their defaults, which callers treat as no trigger.
bool is_empty_io_window(const IoWindowQuery& query) noexcept;

// Whether `record` is an IO event with an edge the trigger selects; other kinds never match.
bool io_edge_matches(const IoTrigger& trigger, const proto::CaptureRecord& record) noexcept;

// The window around an edge at board time `ts`, saturating at both ends.
IoWindow io_window_around(const IoTrigger& trigger, uint64_t ts) noexcept;

// Sorts by start and joins windows that overlap or touch (a start one tick after an end).
void merge_windows(std::vector<IoWindow>& windows);

// Whether `ts` lies in one of the merged, sorted windows (bisection).
bool in_windows(const std::vector<IoWindow>& windows, uint64_t ts) noexcept;

// The board time a window test uses: a transaction's or bus event's when it has one, a sync or
// IO event's; none for the other kinds.
std::optional<uint64_t> record_timestamp(const proto::CaptureRecord& record) noexcept;

// Null without a query, else {"before_us", "after_us", "channel", "edge"} as given.
nlohmann::json io_window_json(const std::optional<IoWindowQuery>& query);

}  // namespace zub::store
