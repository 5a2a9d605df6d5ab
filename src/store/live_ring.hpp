// Bounded in-memory ring of the most recent records, numbered from 1; one writer, many readers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/record.hpp"
#include "proto/record_batch.hpp"

namespace zub::store {

// A capacity below this is never used, whatever live_buffer_bytes says.
inline constexpr uint64_t kMinRingCapacity = 1'048'576;  // 1 MiB

// What one record costs the ring's budget besides its bytes.
inline constexpr uint64_t kRingEntryOverhead = 80;

// Records are shared and never changed once pushed: a reader copies pointers under the lock
// and may keep them after releasing it, while eviction drops only the ring's own reference.
// The records of one pushed list share one block, freed when none of them is referenced.
using SharedRecord = std::shared_ptr<const proto::CaptureRecord>;

// The records of one pushed list, in order, with their bytes.
using RecordBlock = proto::RecordBatch;

// A record of the ring. Inside the ring it points into its list's block without a reference
// of its own (the ring holds one per block), so pushing and evicting touch no reference
// count; a copy, made under the ring's lock, shares the block like a SharedRecord.
class RingRecord {
 public:
  RingRecord() = default;
  RingRecord(const RingRecord& other) : record_(other.record_), owned_(other.shared()) {}
  RingRecord& operator=(const RingRecord& other) {
    if (this != &other) {
      owned_ = other.shared();
      record_ = other.record_;
      block_ = nullptr;
    }
    return *this;
  }
  // A move keeps what it moves: only the ring holds records without a reference of their own.
  RingRecord(RingRecord&&) noexcept = default;
  RingRecord& operator=(RingRecord&&) noexcept = default;
  ~RingRecord() = default;

  const proto::CaptureRecord& operator*() const noexcept { return *record_; }
  const proto::CaptureRecord* operator->() const noexcept { return record_; }
  const proto::CaptureRecord* get() const noexcept { return record_; }
  explicit operator bool() const noexcept { return record_ != nullptr; }

  // A pointer that keeps the record alive. Inside the ring: requires the ring's lock.
  SharedRecord shared() const noexcept {
    if (owned_) return owned_;
    if (block_ == nullptr) return nullptr;
    return SharedRecord(*block_, record_);
  }
  operator SharedRecord() const noexcept { return shared(); }

 private:
  friend class LiveRing;
  RingRecord(const proto::CaptureRecord* record, const std::shared_ptr<const RecordBlock>* block) noexcept
      : record_(record), block_(block) {}

  const proto::CaptureRecord* record_ = nullptr;
  const std::shared_ptr<const RecordBlock>* block_ = nullptr;  // the ring's reference, inside the ring
  SharedRecord owned_;                                          // a copy's own reference
};

struct RingEntry {
  RingRecord record;
  uint64_t seq = 0;
  uint64_t size = 0;  // counted against the budget
};

struct RingStatus {
  uint64_t first_seq = 1;  // seq of the oldest entry; next_seq when empty
  uint64_t next_seq = 1;
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint64_t capacity_bytes = 0;
  uint64_t evicted = 0;  // removed by the budget since the last clear

  friend bool operator==(const RingStatus&, const RingStatus&) = default;
};

// 80, plus the raw stream bytes, plus the kept payloads of a transaction's packets.
uint64_t counted_size(const proto::CaptureRecord& record);

// {"bytes", "capacity_bytes", "count", "evicted", "first_seq", "next_seq"}, unsigned integers.
nlohmann::json ring_status_json(const RingStatus& status);

// The ring's records at one moment: its status and, oldest first, the pushed lists that still
// have records in it, each with the range of its records still there. The snapshot shares the
// lists, so its records stay valid however the ring moves on; they are read without the ring's
// lock. The steps of a list pushed one right after the other are one part, steps with other
// lists between them a part each, and a list that grew since its last push does not show
// what it took after it.
class RingSnapshot {
 public:
  struct Part {
    std::shared_ptr<const RecordBlock> block;
    size_t first = 0;
    size_t end = 0;

    // Reads no size of the list: the capture reader may be appending to it.
    std::span<const proto::CaptureRecord> records() const noexcept { return {block->begin() + first, end - first}; }
  };

  const RingStatus& status() const noexcept { return status_; }
  const std::vector<Part>& parts() const noexcept { return parts_; }
  // Calls `visit(record, seq)` for every record, oldest first.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    uint64_t seq = status_.first_seq;
    for (const Part& part : parts_) {
      for (const proto::CaptureRecord& record : part.records()) visit(record, seq++);
    }
  }

 private:
  friend class LiveRing;
  RingStatus status_;
  std::vector<Part> parts_;
};

class LiveRing {
 public:
  // The capacity is the larger of `live_buffer_bytes` and 1 MiB, fixed for the ring's life.
  explicit LiveRing(uint64_t live_buffer_bytes);
  LiveRing(const LiveRing&) = delete;
  LiveRing& operator=(const LiveRing&) = delete;

  // Appends the records in order, numbering each, and after every single append evicts from
  // the front while the total exceeds the capacity (a record larger than the capacity evicts
  // itself; its number is used up all the same). An empty list changes nothing. One lock per
  // list, not per record: the capture reader calls it once per completed transfer.
  // The records from `first` on are pushed (those before it were pushed earlier). `held` is
  // the memory they keep alive in their batch; the ring holds no more of it than its
  // capacity either, counting its own entries with it, and evicts by whichever of the two
  // totals is over. Each record leaves with its share. A list pushed in steps may be charged
  // all it sets aside with its first step and 0 with the others, which then count their
  // entries alone. None: the counted sizes alone decide.
  void push_batch(std::shared_ptr<const proto::RecordBatch> records, size_t first = 0,
                  std::optional<uint64_t> held = std::nullopt);
  void push_batch(proto::RecordBatch records);
  // As above; the records' bytes move into a batch first.
  void push_batch(std::vector<proto::CaptureRecord> records);

  // Removes every entry and numbers from 1 again; the eviction count restarts, the capacity stays.
  void clear_ring();

  RingStatus ring_status() const;

  // Holds the lock only to copy one pointer per pushed list (per run of its steps), however
  // many records or steps the ring holds, so pushes hardly wait for it.
  RingSnapshot snapshot() const;

  // Runs `select(entries, status)` under the ring's lock, the entries oldest first with
  // consecutive seq values. Copy out what is needed (entries are cheap to copy) and build
  // anything slow after returning: pushes wait meanwhile. `select` must take no other lock.
  template <typename Select>
  auto with_entries(Select&& select) const
      -> std::invoke_result_t<Select&, const std::deque<RingEntry>&, const RingStatus&> {
    std::lock_guard lock(mutex_);
    const RingStatus status = status_locked();
    return select(static_cast<const std::deque<RingEntry>&>(entries_), status);
  }

 private:
  // Requires: mutex_ held.
  RingStatus status_locked() const;

  // Constant after construction.
  const uint64_t capacity_;

  // A pushed list, the end of the records pushed with it (steps pushed one right after the
  // other included), how many of them are still in the ring, and the memory they hold.
  struct Block {
    std::shared_ptr<const RecordBlock> records;
    size_t end = 0;
    size_t live = 0;
    uint64_t held = 0;       // still charged; the last record to leave takes the rest
    uint64_t held_each = 0;  // what each record takes with it
  };

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::deque<RingEntry> entries_;
  std::deque<Block> blocks_;  // oldest first, one per list with records still in the ring
  uint64_t bytes_ = 0;
  uint64_t held_ = 0;  // the blocks' charges
  uint64_t next_seq_ = 1;
  uint64_t evicted_ = 0;
};

}  // namespace zub::store
