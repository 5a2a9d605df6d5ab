// The cache writer thread, batch admission under the quota and segment sealing.
#include "capture/cache_writer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"

namespace zub::capture {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool fits(uint64_t bytes, uint64_t needed, uint64_t quota) { return bytes <= quota && needed <= quota - bytes; }

void count_dropped(CacheState& state, uint64_t bytes) {
  state.dropped_bytes = saturating_add(state.dropped_bytes, bytes);
  state.dropped_batches = saturating_add(state.dropped_batches, 1);
}

void delete_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void seal_active(CacheState& state) {
  ActiveSegment active = std::move(*state.active);
  state.active.reset();
  active.file.close();
  state.segments.push_back(Segment{std::move(active.path), active.seq, active.size.value});
}

// Opens the segment with the next free number. Returns false, with last_error set, when the
// file cannot be created.
bool open_next_segment(Cache& cache, CacheState& state) {
  for (;;) {
    const SegmentNo seq = state.next_seq;
    state.next_seq = seq.next();
    std::filesystem::path path = cache.cache_dir() / segment_file_name(seq);
    std::error_code error;
    const int fd = cache.file_ops().create(path, error);
    if (fd >= 0) {
      state.active.emplace(ActiveSegment{std::move(path), seq, SegmentFile(cache.shared_file_ops(), fd), {}});
      return true;
    }
    // A file left under this name (made by hand, or surviving a failed delete) is skipped,
    // except at the last number, where skipping would come back to the same name.
    if (error == std::errc::file_exists && state.next_seq != seq) continue;
    const core::CoreError failure(core::ErrorKind::Config,
                                  fmt::format("create cache segment {}: {}", path.string(), error.message()));
    state.last_error = failure.display();
    return false;
  }
}

// The active segment's write failed. Its earlier bytes are good: cut the file back to them
// and keep it as a sealed segment; only when that fails is the segment given up.
void give_up_active_after_write_failure(CacheState& state) {
  ActiveSegment active = std::move(*state.active);
  state.active.reset();
  if (active.size.value > 0 && !active.file.truncate(active.size)) {
    active.file.close();
    state.segments.push_back(Segment{std::move(active.path), active.seq, active.size.value});
    return;
  }
  delete_file(active.path);
  active.file.close();
  state.bytes = floor_sub(state.bytes, active.size.value);
  if (active.size.value > 0) count_dropped(state, active.size.value);
}

}  // namespace

CacheBatch::CacheBatch(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  append(*owned, owned);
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

bool make_room(CacheState& state, uint64_t quota, DropPolicy policy, uint64_t needed) {
  if (fits(state.bytes, needed, quota)) return true;
  if (policy == DropPolicy::Newest) {
    state.rejecting = true;
    return false;
  }
  while (!fits(state.bytes, needed, quota)) {
    uint64_t size = 0;
    if (!state.segments.empty()) {
      Segment oldest = std::move(state.segments.front());
      state.segments.pop_front();
      delete_file(oldest.path);
      size = oldest.size;
    } else if (state.active) {
      ActiveSegment active = std::move(*state.active);
      state.active.reset();
      delete_file(active.path);
      active.file.close();
      size = active.size.value;
    } else {
      return false;
    }
    state.bytes = floor_sub(state.bytes, size);
    count_dropped(state, size);
  }
  return true;
}

void handle_batch(Cache& cache, std::span<const uint8_t> batch) {
  const std::span<const uint8_t> piece[] = {batch};
  handle_batch(cache, piece);
}

void handle_batch(Cache& cache, std::span<const std::span<const uint8_t>> pieces) {
  const CacheConfig config = cache.current_config();
  if (!config.enabled) return;
  uint64_t n = 0;
  for (std::span<const uint8_t> piece : pieces) n += piece.size();
  // Limits are checked before they reach the settings; the floor only keeps a bad value
  // from stalling the loop below.
  const uint64_t segment_bytes = std::max<uint64_t>(config.segment_bytes, 1);

  LockedCacheState locked = cache.lock_state();
  CacheState& state = locked.state;

  bool admitted = false;
  if (config.drop_policy == DropPolicy::Newest) {
    if (state.rejecting) {
      admitted = false;
    } else if (n > config.quota_bytes) {
      state.rejecting = true;
    } else {
      admitted = make_room(state, config.quota_bytes, config.drop_policy, n);
    }
  } else {
    admitted = n <= config.quota_bytes && make_room(state, config.quota_bytes, config.drop_policy, n);
  }
  if (!admitted) {
    count_dropped(state, n);
    return;
  }

  // A batch that does not fit the active segment's room starts a new one; a larger one is
  // split where segments fill up. Piece boundaries change neither.
  uint64_t written = 0;
  for (std::span<const uint8_t> piece : pieces) {
    for (uint64_t offset = 0; offset < piece.size();) {
      if (state.active && state.active->size.value != 0) {
        const uint64_t size = state.active->size.value;
        const bool seal = written == 0 ? saturating_add(size, std::min(n, segment_bytes)) > segment_bytes
                                       : size >= segment_bytes;
        if (seal) seal_active(state);
      }
      if (!state.active && !open_next_segment(cache, state)) {
        count_dropped(state, n - written);
        return;
      }
      ActiveSegment& active = *state.active;
      const uint64_t chunk = std::min(segment_bytes - active.size.value, piece.size() - offset);
      if (auto error = active.file.write_all(piece.subspan(offset, chunk))) {
        state.last_error = "cache write: " + *error;
        give_up_active_after_write_failure(state);
        count_dropped(state, n - written);
        return;
      }
      active.size.value += chunk;
      state.bytes = saturating_add(state.bytes, chunk);
      offset += chunk;
      written += chunk;
    }
  }
}

void run_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache) {
  while (std::optional<CacheMessage> message = receiver.receive()) {
    if (auto* flush = std::get_if<CacheFlush>(&*message)) {
      // A waiter that gave up leaves the promise without a future; setting it is still fine.
      flush->reply.set_value();
      continue;
    }
    const auto& batch = std::get<CacheBatch>(*message);
    if (batch.empty()) continue;
    handle_batch(*cache, batch.pieces());
  }
}

platform::NamedThread start_cache_writer(CacheReceiver receiver, std::shared_ptr<Cache> cache) {
  // The receiver moves into the thread's body; std::function needs a copyable callable.
  auto shared_receiver = std::make_shared<CacheReceiver>(std::move(receiver));
  return platform::NamedThread::spawn("zub-cache-writer", [shared_receiver, cache = std::move(cache)]() mutable {
    run_cache_writer(std::move(*shared_receiver), std::move(cache));
  });
}

}  // namespace zub::capture
