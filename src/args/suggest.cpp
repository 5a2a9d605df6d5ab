// Edit distance with neighbour swaps, over bytes.
#include "args/suggest.hpp"

#include <algorithm>

namespace zub::args {

namespace {

// Longer names are never suggested; this also bounds the work on hostile input.
constexpr size_t kMaxCompared = 64;

}  // namespace

// Optimal string alignment: a swap of neighbours looks two rows back, hence three rows; "hepl"
// against "help" gives 1, not 2.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the optimal-string-alignment table.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    // After this rotation `previous` holds the row just computed, which is why the result is read
    // from it.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> closest_name(std::string_view typed, const std::vector<std::string>& candidates) {
  if (typed.empty() || typed.size() > kMaxCompared) return std::nullopt;
  // E.g. "verbos" (6 bytes) allows distance 2; "hlp" (3) allows 1, the minimum.
  const size_t limit = std::max<size_t>(1, typed.size() / 3);
  std::optional<std::string> best;
  size_t best_distance = limit + 1;
  for (const std::string& candidate : candidates) {
    if (candidate.size() > kMaxCompared) continue;
    const size_t distance = edit_distance(typed, candidate);
    // Strictly smaller only, so on a tie the earliest candidate is kept.
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

}  // namespace zub::args
