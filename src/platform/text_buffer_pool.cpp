// The kept buffers: the largest handed out again, the rest freed.
#include "platform/text_buffer_pool.hpp"

#include <algorithm>
#include <utility>

namespace zub::platform {

std::string TextBufferPool::take() {
  std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void TextBufferPool::give_back(std::string buffer) noexcept {
  if (buffer.capacity() > max_bytes_ || max_kept_ == 0) return;
  buffer.clear();
  std::string dropped;  // freed after the lock's release
  std::lock_guard lock(mutex_);
  if (kept_.size() == max_kept_) {
    if (kept_.front().capacity() >= buffer.capacity()) return;
    dropped = std::move(kept_.front());
    kept_.erase(kept_.begin());
  }
  try {
    kept_.reserve(max_kept_);
  } catch (...) {
    return;  // no room to keep it: it is freed like any other
  }
  const auto at = std::lower_bound(kept_.begin(), kept_.end(), buffer.capacity(),
                                   [](const std::string& kept, size_t capacity) { return kept.capacity() < capacity; });
  kept_.insert(at, std::move(buffer));  // within the reserved room: moves only
}

std::vector<size_t> TextBufferPool::kept_capacities() const {
  std::lock_guard lock(mutex_);
  std::vector<size_t> out;
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) out.push_back(it->capacity());
  return out;
}

}  // namespace zub::platform
