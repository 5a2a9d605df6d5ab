// Chunks for record batches and the pool they return to.
#include "proto/batch_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/memory_advice.hpp"

namespace zub::proto {

namespace {

constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

size_t aligned(size_t size) { return (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); }

}  // namespace

// Idle chunks, shared by the carver and every chunk still in use, so that the last one back
// finds it.
struct BatchMemory::Pool {
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<void*> idle;
  size_t held = 0;  // chunks allocated and not freed
  size_t peak = 0;

  ~Pool() {
    for (void* chunk : idle) std::free(chunk);
  }

  void* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        void* chunk = idle.back();
        idle.pop_back();
        return chunk;
      }
    }
    void* chunk = std::aligned_alloc(kHugePageBytes, kChunkBytes);
    if (chunk == nullptr) throw std::bad_alloc();
    platform::advise_huge_pages(chunk, kChunkBytes);
    std::lock_guard lock(mutex);
    peak = std::max(peak, ++held);
    return chunk;
  }

  void give_back(void* chunk) noexcept {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kKeptChunks) {
        idle.push_back(chunk);
        return;
      }
      --held;
    }
    std::free(chunk);
  }
};

std::shared_ptr<BatchMemory> BatchMemory::create() {
  return std::shared_ptr<BatchMemory>(new BatchMemory(std::make_shared<Pool>()));
}

BatchMemory::~BatchMemory() = default;

size_t BatchMemory::held_bytes() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->held * kChunkBytes;
}

size_t BatchMemory::peak_held_bytes() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->peak * kChunkBytes;
}

BatchMemory::Piece BatchMemory::carve(size_t size) {
  size = aligned(size);
  if (size > kChunkBytes) return {};
  if (!chunk_ || kChunkBytes - used_ < size) {
    void* raw = pool_->take();
    // The chunk returns to the pool once neither the carver nor any batch holds it.
    chunk_ = std::shared_ptr<const void>(raw, [pool = pool_](const void* chunk) {
      pool->give_back(const_cast<void*>(chunk));
    });
    base_ = static_cast<uint8_t*>(raw);
    used_ = 0;
  }
  Piece piece{base_ + used_, chunk_};
  used_ += size;
  return piece;
}

bool BatchMemory::shrink(const void* data, size_t size, size_t kept) {
  const auto* start = static_cast<const uint8_t*>(data);
  // Only the last piece of the current chunk ends where the next carve begins.
  if (!chunk_ || kept > size || start + aligned(size) != base_ + used_) return false;
  used_ = static_cast<size_t>(start - base_) + aligned(kept);
  return true;
}

}  // namespace zub::proto
