// The on-disk segment cache: its folder, the tracked segment files, the counters of what was
// given up, and the status snapshot the replies show.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core_error.hpp"

#include "config/capture_config.hpp"
#include "platform/held_folder.hpp"
#include "store/folder_watch.hpp"
#include "store/segment_file.hpp"

namespace zub::store {

// A sealed, closed segment file. Its path names it in messages; it is reached through the cache
// folder's descriptor by its file name.
struct Segment {
  std::filesystem::path path;
  SegmentNo seq;
  // Its good bytes, what readers read and the quota counts. The file may hold more: the start
  // of a write that failed where the file system refused to cut it back (turned read-only);
  // its notes then keep the good size for a restart (SegmentNotes::good_bytes).
  uint64_t size = 0;
  // Bytes were given up between the segment before it and this one. A number between the two is
  // then unused, so that the files alone still show the gap (a restart adopts them by number;
  // the segment before may carry the gap in its notes too, SegmentNotes::gap_after).
  bool after_gap = false;
};

// The one segment open for writing.
struct ActiveSegment {
  std::filesystem::path path;
  SegmentNo seq;
  SegmentFile file;
  ByteOffset size;  // bytes written so far, all of them good
  bool after_gap = false;
};

struct CacheState {
  std::deque<Segment> segments;  // sealed, oldest (lowest number) first
  std::optional<ActiveSegment> active;
  std::optional<std::string> last_error;  // kept until cache clear
  uint64_t bytes = 0;                     // sealed sizes plus the active size
  SegmentNo next_seq{1};
  uint64_t dropped_bytes = 0;
  uint64_t dropped_batches = 0;
  bool rejecting = false;  // "newest" latch: every batch is refused while set
  // Bytes of the stream were given up since the last ones written: the next bytes written start
  // a segment after a gap.
  bool gap_pending = false;
  // That gap is kept in the newest segment's notes, for a restart that finds no later segment.
  bool gap_kept = false;
  FolderWatch folder_watch;  // the writer's alone: whether a user is emptying the folder
  // Why the deleted folder was not made again at the last capture start: a batch then leaves
  // it as the last error, in place of cache_folder_gone(). None once a folder is held again.
  std::optional<std::string> remake_failure;
};

// Counts `bytes` given up among the dropped ones, stopping at the largest values.
void count_dropped(CacheState& state, uint64_t bytes);
// The same for bytes of the stream that were never written (a batch or the rest of one), which
// leave a gap before whatever is written next. Evicted segments are counted with count_dropped:
// they leave none.
void count_given_up(CacheState& state, uint64_t bytes);

// A segment as readers take it: up to which size, and whether a gap lies before it. The oldest
// never lies after a gap: what is missing before the start of the cache is no gap.
struct SegmentToRead {
  std::filesystem::path path;
  // The cache folder it is in, held: read there even once the cache holds another.
  std::shared_ptr<const platform::HeldFolder> folder;
  std::optional<uint64_t> good_bytes;  // none for the active segment, still being written
  bool after_gap = false;
};

struct CacheStatus {
  bool enabled = false;
  std::string directory;
  uint64_t quota_bytes = 0;
  uint64_t segment_bytes = 0;
  config::DropPolicy drop_policy = config::DropPolicy::Oldest;
  uint64_t segments = 0;  // sealed, plus 1 when one is active
  uint64_t bytes = 0;
  uint64_t free_quota_bytes = 0;
  double usage_pct = 0;  // may be non-finite (quota 0)
  uint64_t dropped_bytes = 0;
  uint64_t dropped_batches = 0;
  std::optional<std::string> last_error;
};

// The twelve keys; "drop_policy" is "oldest" or "newest", a non-finite usage_pct is null.
nlohmann::json cache_status_json(const CacheStatus& status);

// The state, locked for as long as this object lives.
struct LockedCacheState {
  std::unique_lock<std::mutex> lock;
  CacheState& state;
};

class Cache;

// The right to change the cache's files (create, write, seal, delete segments), held for as
// long as this object lives. Its holder changes the state under the state's lock, taken
// briefly after this one and released before any file operation. One that gave up waiting
// holds nothing.
class [[nodiscard]] CacheFilesLock {
 public:
  CacheFilesLock(CacheFilesLock&& other) noexcept : cache_(std::exchange(other.cache_, nullptr)) {}
  CacheFilesLock(const CacheFilesLock&) = delete;
  CacheFilesLock& operator=(const CacheFilesLock&) = delete;
  CacheFilesLock& operator=(CacheFilesLock&&) = delete;
  ~CacheFilesLock();

  bool owns_lock() const noexcept { return cache_ != nullptr; }

 private:
  friend class Cache;
  explicit CacheFilesLock(Cache* cache) : cache_(cache) {}

  Cache* cache_;  // null: holds nothing
};

// One per engine, shared between the engine, the cache writer and the connection threads.
// Settings and state have a mutex each; nothing holds both. Who changes the files also holds
// the files' right (CacheFilesLock), always taken before the state's lock (and before the
// settings' by new settings): so the status and the segment list, which take the state's
// lock alone, never wait for a disk.
class Cache {
 public:
  Cache(std::shared_ptr<const platform::HeldFolder> folder, config::CacheConfig config, CacheState state,
        std::shared_ptr<SegmentFileOps> ops);

  // The cache folder, held since it was judged: segments are made, read and deleted through it.
  // Another once a deleted one was replaced (replace_folder): a holder of the files' right
  // sees one folder throughout, anyone else keeps the one they took. Any thread.
  std::shared_ptr<const platform::HeldFolder> folder() const;
  // Its name, for messages and the status.
  std::filesystem::path cache_dir() const { return folder()->path(); }
  // The cache holds `folder` from now on in place of its deleted one, and counts the segments
  // in it as open_cache does (none in a folder just made): its segments, bytes, numbers, active
  // segment, gap marks, folder watch and exports folder start afresh there; the last error and
  // the counters of what was given up stay. Nothing changes when it is the folder held already.
  // Throws CoreError (Io) when the folder cannot be listed, holding the old one then.
  // Requires: `files` holds the cache's files, so no batch is half written across it.
  void replace_folder(const CacheFilesLock& files, std::shared_ptr<const platform::HeldFolder> folder);
  // The deleted folder was not made again, for the reason `error`: the last error, and what
  // batches leave as theirs until a folder is held again. Any thread.
  void note_remake_failure(std::string error);
  // The exports folder in it, made (0700) by the first call and judged and held from then on; made
  // again when it was deleted. Throws CoreError: Io "cannot create folder {path}: {reason}" when
  // it cannot be made or opened (the reason "a file of that name exists" or the system's text),
  // Config when it is not the user's own. Any thread.
  std::shared_ptr<const platform::HeldFolder> exports_folder() const;
  // From now on the writer writes nothing more: the folder may be another service's by now.
  // Batches are dropped and counted. Any thread.
  void stop_writing() noexcept { writing_stopped_.store(true); }
  bool writing_stopped() const noexcept { return writing_stopped_.load(); }
  SegmentFileOps& file_ops() const noexcept { return *ops_; }
  const std::shared_ptr<SegmentFileOps>& shared_file_ops() const noexcept { return ops_; }

  config::CacheConfig current_config() const;
  void set_config(const config::CacheConfig& config);

  // Brief: holders of the state's lock do no file operations.
  LockedCacheState lock_state();
  // Blocks while the writer handles a batch, files included. Take it before the state's lock.
  CacheFilesLock lock_files();
  // As lock_files, but waits at most `limit`; the lock returned owns nothing when the writer
  // kept the files that long (a disk that stopped answering).
  CacheFilesLock try_lock_files_for(std::chrono::milliseconds limit);

  CacheStatus cache_status() const;
  // Counts a batch the capture reader gave up on because the writer did not take it in time,
  // among the dropped ones, and makes `error` the last error, as a failed write does. Takes
  // the state's lock only, which nobody holds across a file operation, so a writer stuck on
  // its disk does not hold the reader here. The gap it leaves is no concern of this: batches
  // sent before it may still wait in the writer's queue, so the reader marks the next batch it
  // sends (CacheBatch::after_gap). Any thread.
  void count_unsent_batch(uint64_t bytes, std::string error);
  // Bytes of the stream were given up after everything the writer has handled and before
  // whatever it handles next: that starts after a gap. State lock only. Any thread.
  void mark_gap();
  // Whether bytes were given up after the newest segment (the end of what the cache holds).
  bool gap_after_newest() const;
  // Sealed segments oldest first, then the active one.
  std::vector<std::filesystem::path> segment_paths() const;
  // The same, with how far to read each and where the gaps lie.
  std::vector<SegmentToRead> segments_to_read() const;

 private:
  // Constant after construction.
  const std::shared_ptr<SegmentFileOps> ops_;

  // Taken alone, or inside the state's lock, never around another: replace_folder changes the
  // folder and the state together, so segments_to_read pairs them.
  mutable std::mutex folder_mutex_;
  std::shared_ptr<const platform::HeldFolder> folder_;  // guarded by folder_mutex_

  std::atomic<bool> writing_stopped_{false};

  mutable std::mutex exports_mutex_;
  mutable std::shared_ptr<const platform::HeldFolder> exports_;  // guarded by exports_mutex_

  mutable std::mutex config_mutex_;
  config::CacheConfig config_;  // guarded by config_mutex_

  // The files' right is a flag, so that a bounded wait for it runs on the steady clock through
  // a condition variable: ThreadSanitizer does not follow std::timed_mutex's timed lock
  // (pthread_mutex_clocklock) and would take every such lock's release for a fault.
  // Lock order: the files' right, then state_mutex_ or config_mutex_ (never both of those),
  // then folder_mutex_.
  std::mutex files_mutex_;
  std::condition_variable files_released_;
  bool files_held_ = false;  // guarded by files_mutex_; set while someone changes the files
  friend class CacheFilesLock;
  void release_files() noexcept;

  mutable std::mutex state_mutex_;
  // Guarded by state_mutex_; changed only by holders of the files' right as well, so they may
  // read it without the state's lock (an active segment's file is written that way). The
  // drop counters, last_error and gap_pending are the exception: count_unsent_batch and
  // mark_gap change them without the files, so everyone reads and changes those under the
  // state's lock.
  CacheState state_;
};

// NotFound "cache folder {} is gone" once the held cache folder was deleted (`rm -rf` under a
// capture): nothing can be made or read in it any more.
base::CoreError cache_folder_gone(const Cache& cache);
// The same for the held cache folder itself.
base::CoreError cache_folder_gone(const platform::HeldFolder& folder);

// Checks the limits (CoreError Config), creates the folder with its parents (0700; CoreError
// Config "create cache dir {}: {}"), refuses it when it is not the user's own
// (platform/own_folder.hpp), holds it, lists it (CoreError Io on failure; an empty name is
// "No such file or directory") and adopts the non-empty segment files in number order; empty
// ones are deleted. A number missing between two of them, or a segment's note of a gap after
// it, is a gap (Segment::after_gap); the newest one's note leaves the gap pending. A segment
// noted with fewer good bytes than its file holds is read no further than them, and cut back
// to them where the file system lets it (through `ops`), the note then dropped.
std::shared_ptr<Cache> open_cache(const std::filesystem::path& cache_dir, const config::CacheConfig& config,
                                  std::shared_ptr<SegmentFileOps> ops = system_segment_file_ops());
// The same in a folder already held (not held: Io "No such file or directory"), after the
// limits are checked.
std::shared_ptr<Cache> open_cache(std::shared_ptr<const platform::HeldFolder> folder,
                                  const config::CacheConfig& config,
                                  std::shared_ptr<SegmentFileOps> ops = system_segment_file_ops());

}  // namespace zub::store
