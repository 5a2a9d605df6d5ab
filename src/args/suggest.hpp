// The closest known name to a mistyped one, for "a similar ... exists" tips.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::args {

// The candidate with the smallest edit distance (insertions, deletions, substitutions and
// swaps of neighbours) from `typed`, if that distance is at most a third of the typed length
// (at least 1); the first such candidate on a tie.
std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& candidates);

// The edit distance between two byte strings.
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace zub::args
