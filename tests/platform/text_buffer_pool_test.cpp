// Kept reply buffers: what is kept and handed out again, and the limits.
#include "platform/text_buffer_pool.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zub::platform {
namespace {

// Reserves at least `capacity` and fills half of it, so the pool gets a non-empty string whose
// capacity is the one asked or more.
std::string buffer_of(size_t capacity, char fill = 'x') {
  std::string buffer;
  buffer.reserve(capacity);
  buffer.assign(capacity / 2, fill);
  return buffer;
}

// The pool keeps at most two buffers and frees any above 64 KiB. Given 1000, 2000, 3000, the 3000
// displaces the 1000. Given 3000, 2000, 1000, the 1000 is not kept.
TEST(TextBufferPool, KeepsTheLargestWithinTheLimits) {
  struct Row {
    const char* name;
    std::vector<size_t> given_back;       // capacities, in order
    std::vector<size_t> kept_at_least;    // capacities kept afterwards, largest first
  };
  const std::vector<Row> rows = {
      {"nothing given", {}, {}},
      {"one kept", {4096}, {4096}},
      {"above the limit freed", {1 << 20}, {}},
      {"a larger one replaces the smallest", {1000, 2000, 3000}, {3000, 2000}},
      {"a smaller one does not", {3000, 2000, 1000}, {3000, 2000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextBufferPool pool(2, 64 * 1024);
    for (size_t capacity : row.given_back) pool.give_back(buffer_of(capacity));
    const std::vector<size_t> kept = pool.kept_capacities();
    ASSERT_EQ(kept.size(), row.kept_at_least.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_GE(kept[i], row.kept_at_least[i]);
      // Twice the asked capacity bounds what reserve may round up, while still telling 2000 from
      // 3000.
      EXPECT_LT(kept[i], row.kept_at_least[i] * 2);
    }
  }
}

// take returns the largest kept buffer first, emptied but keeping its capacity, then the next one.
// With nothing kept it returns a new empty string.
TEST(TextBufferPool, TakeHandsOutTheLargestEmptiedOrANewOne) {
  TextBufferPool pool(2, 64 * 1024);
  EXPECT_EQ(pool.take().size(), 0u);
  pool.give_back(buffer_of(1000, 'a'));
  pool.give_back(buffer_of(8000, 'b'));
  const std::string first = pool.take();
  EXPECT_TRUE(first.empty());
  EXPECT_GE(first.capacity(), 8000u);
  const std::string second = pool.take();
  EXPECT_GE(second.capacity(), 1000u);
  EXPECT_LT(second.capacity(), 8000u);
  EXPECT_TRUE(pool.kept_capacities().empty());
}

}  // namespace
}  // namespace zub::platform
