// Large text buffers kept from one reply for the next, so their memory is mapped only once.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace zub::platform {

// Memory a buffer was filled in once stays mapped while the pool keeps it, so filling it again
// costs no page faults. A fresh buffer of a hundred megabytes can cost hundreds of
// milliseconds of them on its first fill in a process (one fault per page); only that first
// fill pays them. Thread-safe.
class TextBufferPool {
 public:
  // Keeps at most `max_kept` buffers, each of at most `max_bytes` capacity.
  TextBufferPool(size_t max_kept, size_t max_bytes) : max_kept_(max_kept), max_bytes_(max_bytes) {}
  TextBufferPool(const TextBufferPool&) = delete;
  TextBufferPool& operator=(const TextBufferPool&) = delete;

  // An empty buffer: the largest kept one, else a new one.
  std::string take();
  // Keeps `buffer`, emptied, for a later take() when it is within the limits (a larger one
  // replaces a smaller one kept); frees it otherwise.
  void give_back(std::string buffer) noexcept;

  // The kept buffers' capacities, largest first.
  std::vector<size_t> kept_capacities() const;

 private:
  const size_t max_kept_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;  // guarded by mutex_; smallest first
};

}  // namespace zub::platform
