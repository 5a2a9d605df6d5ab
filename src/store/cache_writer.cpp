// The cache writer thread, batch admission under the quota and segment sealing.
#include "store/cache_writer.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>  // O_RDONLY

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"

namespace zub::store {

namespace {

// Sets the promise however the body leaves.
class SignalOnExit {
 public:
  explicit SignalOnExit(std::promise<void>& ended) : ended_(ended) {}
  SignalOnExit(const SignalOnExit&) = delete;
  SignalOnExit& operator=(const SignalOnExit&) = delete;
  ~SignalOnExit() { ended_.set_value(); }

 private:
  std::promise<void>& ended_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool fits(uint64_t bytes, uint64_t needed, uint64_t quota) { return bytes <= quota && needed <= quota - bytes; }

void delete_file(const platform::HeldFolder& folder, const std::filesystem::path& path) {
  (void)folder.remove_file(path.filename().string());
}

// Moves the active segment to the sealed ones; returns its file, for closing after the
// state's lock is released. Requires: the state's lock held.
SegmentFile seal_active(CacheState& state) {
  ActiveSegment active = std::move(*state.active);
  state.active.reset();
  state.segments.push_back(Segment{std::move(active.path), active.seq, active.size.value, active.after_gap});
  return std::move(active.file);
}

// The number of a segment after a gap: one beyond the next, unless a number between it and the
// newest segment is unused already (a failed creation used one up). With no segment before it,
// nothing need show: a gap at the start of the cache is none.
SegmentNo number_after_gap(const CacheState& state) {
  if (state.segments.empty() || state.segments.back().seq.next() < state.next_seq) return state.next_seq;
  return state.next_seq.next();
}

// One batch's way into the segments. It holds the cache's files lock, so it alone changes
// the state and may read it without the state's lock; it takes that lock (`locked`, released
// between uses) only to change the state, never around a file operation.
class BatchWriter {
 public:
  // `after_gap`: bytes were given up before this batch, so it starts a segment of its own.
  BatchWriter(Cache& cache, std::shared_ptr<const platform::HeldFolder> folder, LockedCacheState& locked,
              uint64_t batch_bytes, bool after_gap)
      : cache_(cache),
        folder_(std::move(folder)),
        locked_(locked),
        state_(locked.state),
        n_(batch_bytes),
        after_gap_(after_gap) {}

  // Returns false when the rest of the batch was given up (counted and noted).
  bool write_piece(std::span<const uint8_t> piece, uint64_t segment_bytes) {
    for (uint64_t offset = 0; offset < piece.size();) {
      if (cache_.writing_stopped()) {
        publish([&] { count_given_up(state_, n_ - written_); });
        return false;
      }
      if (state_.active && state_.active->size.value != 0) {
        const uint64_t size = state_.active->size.value;
        const bool seal = written_ == 0
                              ? after_gap_ || saturating_add(size, std::min(n_, segment_bytes)) > segment_bytes
                              : size >= segment_bytes;
        if (seal) {
          locked_.lock.lock();
          SegmentFile sealed = seal_active(state_);
          locked_.lock.unlock();
        }
      }
      if (!state_.active && !open_next_segment()) {
        publish([&] { count_given_up(state_, n_ - written_); });
        return false;
      }
      ActiveSegment& active = *state_.active;
      const uint64_t chunk = std::min(segment_bytes - active.size.value, piece.size() - offset);
      if (std::optional<std::string> error = active.file.write_all(piece.subspan(offset, chunk))) {
        give_up_active_after_write_failure(fmt::format("cache write {}: {}", active.path.string(), *error));
        return false;
      }
      publish([&] {
        active.size.value += chunk;
        state_.bytes = saturating_add(state_.bytes, chunk);
      });
      offset += chunk;
      written_ += chunk;
    }
    return true;
  }

 private:
  template <typename Change>
  void publish(Change&& change) {
    std::lock_guard lock(locked_.lock);
    change();
  }

  // Opens the segment with the next free number. Returns false, with last_error set, when the
  // file cannot be created.
  bool open_next_segment() {
    if (after_gap_) {
      const SegmentNo first = number_after_gap(state_);
      publish([&] { state_.next_seq = first; });
    }
    // The folder may be what a user is removing: a file made now would keep it from going.
    if (!state_.folder_watch.may_create(*folder_, [this](const std::string& name) { return counts(name); },
                                        std::chrono::steady_clock::now())) {
      const base::CoreError emptied(base::ErrorKind::NotFound,
                                    fmt::format("cache folder {} is being emptied", folder_->path().string()));
      publish([&] { state_.last_error = emptied.display(); });
      return false;
    }
    for (;;) {
      const SegmentNo seq = state_.next_seq;
      publish([&] { state_.next_seq = seq.next(); });
      const std::string name = segment_file_name(seq);
      std::filesystem::path path = folder_->path_of(name);
      std::error_code error;
      const int fd = cache_.file_ops().create(*folder_, name, error);
      if (fd >= 0) {
        state_.folder_watch.made(*folder_, name);
        publish([&] {
          state_.active.emplace(
              ActiveSegment{std::move(path), seq, SegmentFile(cache_.shared_file_ops(), fd), {}, after_gap_});
        });
        after_gap_ = false;
        return true;
      }
      // A file left under this name (made by hand, or surviving a failed delete) is skipped,
      // except at the last number, where skipping would come back to the same name.
      if (error == std::errc::file_exists && state_.next_seq != seq) continue;
      const base::CoreError failure(base::ErrorKind::Config,
                                    fmt::format("create cache segment {}: {}", path.string(), error.message()));
      publish([&] { state_.last_error = failure.display(); });
      return false;
    }
  }

  // Whether the segment file `name` is one the cache counts.
  bool counts(const std::string& name) const {
    const auto named = [&](const std::filesystem::path& path) { return path.filename() == name; };
    if (state_.active && named(state_.active->path)) return true;
    return std::any_of(state_.segments.begin(), state_.segments.end(),
                       [&](const Segment& segment) { return named(segment.path); });
  }

  // The active segment's write failed. Its earlier bytes are good: it is sealed at their size,
  // and its file cut back to them where the file system lets it. One turned read-only does not;
  // readers then go no further than the sealed size, which the file's notes keep where they
  // can. An empty one goes. The rest of the batch is dropped.
  void give_up_active_after_write_failure(std::string error) {
    ActiveSegment& failed = *state_.active;
    const bool kept = failed.size.value > 0;
    // Kept beside the file where it cannot be cut, so a restart reads no further either.
    if (kept && failed.file.truncate(failed.size)) (void)failed.file.note_good_bytes(failed.size);
    locked_.lock.lock();
    state_.last_error = std::move(error);
    ActiveSegment active = std::move(*state_.active);
    state_.active.reset();
    if (kept) state_.segments.push_back(Segment{active.path, active.seq, active.size.value, active.after_gap});
    count_given_up(state_, n_ - written_);
    locked_.lock.unlock();
    if (!kept) delete_file(*folder_, active.path);
    active.file.close();
  }

  Cache& cache_;
  const std::shared_ptr<const platform::HeldFolder> folder_;  // the files' right keeps it the cache's
  LockedCacheState& locked_;
  CacheState& state_;
  const uint64_t n_;
  uint64_t written_ = 0;
  bool after_gap_;  // until the batch's first segment is made
};

}  // namespace

CacheBatch::CacheBatch(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  append(*owned, owned);
}

std::shared_ptr<GapAfterBatch> CacheBatch::watch_gap_after() {
  if (!gap_after_) gap_after_ = std::make_shared<GapAfterBatch>();
  return gap_after_;
}

void CacheBatch::append(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return;
  pieces_.push_back(bytes);
  owners_.push_back(std::move(owner));
  size_ += bytes.size();
}

std::vector<uint8_t> CacheBatch::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(size_);
  for (std::span<const uint8_t> piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

std::pair<CacheSender, CacheReceiver> make_cache_channel() {
  return platform::make_bounded_channel<CacheMessage>(kCacheQueueSlots);
}

void RemovedSegments::delete_files(const platform::HeldFolder& folder) noexcept {
  for (const std::filesystem::path& path : paths_) delete_file(folder, path);
  paths_.clear();
  for (SegmentFile& file : files_) file.close();
  files_.clear();
}

bool make_room(CacheState& state, uint64_t quota, config::DropPolicy policy, uint64_t needed,
               RemovedSegments& removed) {
  if (fits(state.bytes, needed, quota)) return true;
  if (policy == config::DropPolicy::Newest) {
    state.rejecting = true;
    return false;
  }
  while (!fits(state.bytes, needed, quota)) {
    uint64_t size = 0;
    if (!state.segments.empty()) {
      Segment oldest = std::move(state.segments.front());
      state.segments.pop_front();
      size = oldest.size;
      removed.add(std::move(oldest.path));
    } else if (state.active) {
      ActiveSegment active = std::move(*state.active);
      state.active.reset();
      size = active.size.value;
      removed.add(std::move(active.path), std::move(active.file));
    } else {
      return false;
    }
    state.bytes = floor_sub(state.bytes, size);
    count_dropped(state, size);
  }
  return true;
}

void handle_batch(Cache& cache, std::span<const uint8_t> batch, bool after_gap) {
  const std::span<const uint8_t> piece[] = {batch};
  handle_batch(cache, piece, after_gap);
}

namespace {

// handle_batch's work once the cache is on. Requires: the cache's files lock held.
void write_batch(Cache& cache, const config::CacheConfig& config, std::span<const std::span<const uint8_t>> pieces,
                 bool sent_after_gap) {
  uint64_t n = 0;
  for (std::span<const uint8_t> piece : pieces) n += piece.size();
  // Limits are checked before they reach the settings; the floor only keeps a bad value
  // from stalling the loop below.
  const uint64_t segment_bytes = std::max<uint64_t>(config.segment_bytes, 1);

  // A deleted folder takes nothing more: what would be written to its open segment is lost.
  const std::shared_ptr<const platform::HeldFolder> folder = cache.folder();
  const bool stopped = cache.writing_stopped();
  const bool gone = !stopped && folder->removed();
  LockedCacheState locked = cache.lock_state();
  CacheState& state = locked.state;
  if (stopped || gone) {
    count_given_up(state, n);
    if (gone) state.last_error = state.remake_failure.value_or(cache_folder_gone(*folder).display());
    return;
  }
  RemovedSegments removed;
  bool admitted = false;
  if (config.drop_policy == config::DropPolicy::Newest) {
    if (state.rejecting) {
      admitted = false;
    } else if (n > config.quota_bytes) {
      state.rejecting = true;
    } else {
      admitted = make_room(state, config.quota_bytes, config.drop_policy, n, removed);
    }
  } else {
    admitted = n <= config.quota_bytes && make_room(state, config.quota_bytes, config.drop_policy, n, removed);
  }
  if (sent_after_gap) state.gap_pending = true;
  if (!admitted) count_given_up(state, n);
  // Taken here, under the lock, where the batch starts after whatever was given up before it.
  const bool after_gap = admitted && std::exchange(state.gap_pending, false);
  if (after_gap) state.gap_kept = false;
  locked.lock.unlock();
  removed.delete_files(*folder);
  if (!admitted) return;

  // A batch that does not fit the active segment's room starts a new one; a larger one is
  // split where segments fill up. Piece boundaries change neither.
  BatchWriter writer(cache, folder, locked, n, after_gap);
  for (std::span<const uint8_t> piece : pieces) {
    if (!writer.write_piece(piece, segment_bytes)) return;
  }
}

// keep_pending_gap's work. Requires: the cache's files lock held, its state's lock not.
void keep_gap_in_notes(Cache& cache) {
  const std::shared_ptr<const platform::HeldFolder> folder = cache.folder();
  if (cache.writing_stopped() || folder->removed()) return;
  LockedCacheState locked = cache.lock_state();
  if (!locked.state.gap_pending || locked.state.gap_kept) return;
  // The files' right keeps the active segment and the list as they are once the lock goes.
  SegmentFile* active = locked.state.active ? &locked.state.active->file : nullptr;
  const std::optional<std::string> sealed =
      !active && !locked.state.segments.empty()
          ? std::optional<std::string>(locked.state.segments.back().path.filename().string())
          : std::nullopt;
  locked.lock.unlock();
  // With no segment before it, the gap lies before the start of the cache: nothing to keep.
  bool kept = true;
  if (active) {
    kept = !active->note_gap_after();
  } else if (sealed) {
    const platform::UniqueFd fd = folder->open_file(*sealed, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    kept = fd && !note_gap_after(fd.get());
  }
  if (!kept) return;  // tried again after the next message
  locked.lock.lock();
  locked.state.gap_kept = true;
}

}  // namespace

void handle_batch(Cache& cache, std::span<const std::span<const uint8_t>> pieces, bool sent_after_gap) {
  const config::CacheConfig config = cache.current_config();
  if (!config.enabled) {
    // Nothing is counted, but the stream has a gap all the same.
    cache.mark_gap();
    keep_pending_gap(cache);
    return;
  }
  const CacheFilesLock files = cache.lock_files();
  write_batch(cache, config, pieces, sent_after_gap);
  keep_gap_in_notes(cache);
}

void keep_pending_gap(Cache& cache) {
  {
    const LockedCacheState locked = cache.lock_state();
    if (!locked.state.gap_pending || locked.state.gap_kept) return;
  }
  const CacheFilesLock files = cache.lock_files();
  keep_gap_in_notes(cache);
}

void run_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache) {
  while (std::optional<CacheMessage> message = receiver.receive()) {
    if (auto* flush = std::get_if<CacheFlush>(&*message)) {
      keep_pending_gap(*cache);
      // A waiter that gave up leaves the promise without a future; setting it is still fine.
      flush->reply.set_value();
      continue;
    }
    const auto& batch = std::get<CacheBatch>(*message);
    if (!batch.empty()) handle_batch(*cache, batch.pieces(), batch.after_gap());
    if (batch.gap_after() && batch.gap_after()->take_after_writing()) cache->mark_gap();
    // A gap marked since the batch was handled, or one whose note failed before.
    keep_pending_gap(*cache);
  }
}

CacheWriterThread start_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache) {
  // The receiver moves into the thread's body; std::function needs a copyable callable.
  auto shared_receiver = std::make_shared<CacheReceiver>(std::move(receiver));
  auto promise = std::make_shared<std::promise<void>>();
  CacheWriterThread writer;
  writer.ended = promise->get_future().share();
  writer.thread =
      platform::NamedThread::spawn("zub-cache-writer", [shared_receiver, cache = std::move(cache), promise]() mutable {
        SignalOnExit signal(*promise);
        run_cache_writer(std::move(*shared_receiver), std::move(cache));
      });
  return writer;
}

}  // namespace zub::store
