// The cache writer: the thread that appends the capture's record batches to segment files,
// keeps the cache within its quota by the drop policy and answers flush requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "config/capture_config.hpp"
#include "platform/channel.hpp"
#include "platform/named_thread.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

// The only buffer between the capture reader and the disk: a full channel holds the reader.
inline constexpr size_t kCacheQueueSlots = 32;
// How long the reader and the engine's flush wait for a free slot before they give their
// message up: a writer stuck on its disk must not hold the capture or its stop for ever.
inline constexpr std::chrono::milliseconds kCacheSendLimit{2000};

// Bytes of the stream given up right after a batch that is queued already, when no later batch
// carries the mark (the capture ended first). The sender and the writer share it; whichever
// of the two comes second sees what the other did, so the mark is neither lost nor misplaced.
class GapAfterBatch {
 public:
  // The sender's side. True: the writer starts after a gap once it has written the batch.
  // False: the batch is written already, nothing of the sender's waits behind it, and the
  // caller marks the cache itself (Cache::mark_gap).
  bool mark() noexcept {
    uint8_t open = kOpen;
    return state_.compare_exchange_strong(open, kMarked);
  }
  // The writer's side, once it has handled the batch: whether bytes were given up after it.
  bool take_after_writing() noexcept { return state_.exchange(kWritten) == kMarked; }

 private:
  static constexpr uint8_t kOpen = 0;
  static constexpr uint8_t kMarked = 1;
  static constexpr uint8_t kWritten = 2;
  std::atomic<uint8_t> state_{kOpen};
};

// Raw bytes of whole records, in the order the capture reader emitted them: a few pieces,
// each kept alive by its owner (the reader's record batches, shared with the live ring, so
// the bytes are not copied again on their way to the disk).
class CacheBatch {
 public:
  CacheBatch() = default;
  // One piece, owned by the batch.
  explicit CacheBatch(std::vector<uint8_t> bytes);

  // Adds `bytes` behind the others; `owner` keeps them alive.
  void append(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner);

  const std::vector<std::span<const uint8_t>>& pieces() const noexcept { return pieces_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The pieces end to end, copied into one buffer.
  std::vector<uint8_t> bytes() const;

  // Bytes of the stream were given up between the batch sent before this one and this one: the
  // writer starts it after a gap.
  bool after_gap() const noexcept { return after_gap_; }
  void set_after_gap(bool after_gap) noexcept { after_gap_ = after_gap; }
  // The shared mark of a gap after this batch, made by the first call; none until then.
  const std::shared_ptr<GapAfterBatch>& gap_after() const noexcept { return gap_after_; }
  std::shared_ptr<GapAfterBatch> watch_gap_after();

 private:
  std::vector<std::span<const uint8_t>> pieces_;
  std::vector<std::shared_ptr<const void>> owners_;
  size_t size_ = 0;
  bool after_gap_ = false;
  std::shared_ptr<GapAfterBatch> gap_after_;
};

// Answered once every message sent before it has been handled.
struct CacheFlush {
  std::promise<void> reply;
};

using CacheMessage = std::variant<CacheBatch, CacheFlush>;
using CacheSender = platform::BoundedSender<CacheMessage>;
using CacheReceiver = platform::Receiver<CacheMessage>;

std::pair<CacheSender, CacheReceiver> make_cache_channel();

// Segment files taken out of the state, to be deleted once the state's lock is released, so
// that no one waits for the disk on it.
class RemovedSegments {
 public:
  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  // An open one (the active segment) is closed after its deletion.
  void add(std::filesystem::path path, SegmentFile file) {
    paths_.push_back(std::move(path));
    files_.push_back(std::move(file));
  }
  // Deletes the files from the cache folder `folder` (failures ignored), then closes the open
  // ones. Requires: the cache's files lock held, its state's lock not.
  void delete_files(const platform::HeldFolder& folder) noexcept;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<SegmentFile> files_;
};

// Whether `needed` more bytes fit under `quota`. "newest" sets `rejecting` when they do not;
// "oldest" takes segments out, oldest first and the active one last, counting each as dropped,
// and adds them to `removed` for deletion.
// Requires: the caller holds the cache's files lock and the state's lock.
bool make_room(CacheState& state, uint64_t quota, config::DropPolicy policy, uint64_t needed, RemovedSegments& removed);

// Admits, splits and writes one batch, given as pieces written end to end; failures end up
// in the state's counters and last_error, never with the caller. Holds the cache's files lock
// throughout and the state's lock only to read and publish: files are created, written and
// deleted without it, so status replies and segment lists do not wait for the disk. Once the
// cache stopped writing, or its folder was deleted (last_error cache_folder_gone()), the batch
// is dropped and counted. `after_gap`: its sender gave bytes up right before it, so it starts a
// segment after a gap, as it does after bytes the writer gave up itself.
void handle_batch(Cache& cache, std::span<const std::span<const uint8_t>> pieces, bool after_gap = false);
void handle_batch(Cache& cache, std::span<const uint8_t> batch, bool after_gap = false);

// Keeps a gap that lies after the newest segment (none follows yet to leave a number unused
// before it) on that segment's file (note_gap_after), so a restart still sees it. Takes the
// cache's files lock; does nothing when no such gap is pending, it is kept already, or the
// cache stopped writing. handle_batch does it before it returns; where the note cannot be
// kept (a file system without extended attributes, or read-only), it is tried again.
void keep_pending_gap(Cache& cache);

// The writer loop: handles messages in channel order until every sender is gone. A batch's gap
// marks are taken as it is handled, and a pending gap is kept on disk after each message.
void run_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache);

// The writer's thread, and a future that is ready once its body has left, however it left, so
// that a bounded wait can tell the writer has ended.
struct CacheWriterThread {
  platform::NamedThread thread;
  std::shared_future<void> ended;
};

// Starts run_cache_writer on the thread "zub-cache-writer". Throws CoreError (Io).
CacheWriterThread start_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache);

}  // namespace zub::store
