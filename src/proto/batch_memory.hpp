// Memory for record batches, carved from large chunks that ask for huge pages. The live ring
// holds tens of megabytes of records and its readers walk them in order: with 4 KiB pages
// nearly every record costs a TLB miss of its own. A batch keeps the chunks it was carved
// from; a chunk no batch uses goes back to its pool for the next ones, so the stream does not
// fault in and zero fresh memory all the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zub::proto {

class BatchMemory {
 public:
  static constexpr size_t kChunkBytes = 8 * 1024 * 1024;
  static constexpr size_t kKeptChunks = 4;  // idle chunks kept for reuse; more are freed

  // A carved piece, and what keeps its chunk.
  struct Piece {
    void* data = nullptr;
    std::shared_ptr<const void> chunk;
  };

  static std::shared_ptr<BatchMemory> create();
  BatchMemory(const BatchMemory&) = delete;
  BatchMemory& operator=(const BatchMemory&) = delete;
  ~BatchMemory();

  // `size` bytes aligned for any object; none (data null) when larger than a chunk. Meant for
  // one thread (the capture reader); chunks may come back from any thread.
  Piece carve(size_t size);
  // Takes back all but the first `kept` bytes of the `size` carved at `data`, for the next
  // carve, when nothing was carved after it; false (nothing changes) otherwise. Requires:
  // nothing uses those bytes.
  bool shrink(const void* data, size_t size, size_t kept);

  // The bytes of the chunks this memory took from the system and has not freed, whether in use
  // or idle, and the most there ever were. Any thread.
  size_t held_bytes() const;
  size_t peak_held_bytes() const;

 private:
  struct Pool;
  explicit BatchMemory(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<const void> chunk_;  // the chunk being carved
  uint8_t* base_ = nullptr;
  size_t used_ = 0;
};

}  // namespace zub::proto
