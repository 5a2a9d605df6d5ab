// The live ring: numbering, budget accounting and eviction under one mutex.
#include "store/live_ring.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zub::store {

uint64_t counted_size(const proto::CaptureRecord& record) {
  return kRingEntryOverhead + record.raw().size() + record.payload_bytes();
}

nlohmann::json ring_status_json(const RingStatus& status) {
  nlohmann::json out = nlohmann::json::object();
  out["first_seq"] = status.first_seq;
  out["next_seq"] = status.next_seq;
  out["count"] = status.count;
  out["bytes"] = status.bytes;
  out["capacity_bytes"] = status.capacity_bytes;
  out["evicted"] = status.evicted;
  return out;
}

LiveRing::LiveRing(uint64_t live_buffer_bytes) : capacity_(std::max(live_buffer_bytes, kMinRingCapacity)) {}

void LiveRing::push_batch(std::vector<proto::CaptureRecord> records) {
  proto::RecordBatch batch(records.size(), 0);
  for (proto::CaptureRecord& record : records) batch.push_back(std::move(record));
  push_batch(std::move(batch));
}

void LiveRing::push_batch(proto::RecordBatch records) {
  if (records.empty()) return;
  push_batch(std::make_shared<const RecordBlock>(std::move(records)));
}

void LiveRing::push_batch(std::shared_ptr<const proto::RecordBatch> batch, size_t first, std::optional<uint64_t> held) {
  if (!batch || batch->size() <= first) return;
  // The entries point into the list and the ring keeps one reference per list, so a push
  // moves no record and counts no references per record; the list's memory returns once its
  // last record has left the ring and no copy holds it. Allocation happens before the lock
  // and freeing after it, so readers wait only for the bookkeeping.
  std::vector<std::shared_ptr<const RecordBlock>> released;  // dropped after the lock's release
  const size_t end = batch->size();
  std::lock_guard lock(mutex_);
  // A step right behind the newest block's records, of the same list, joins that block, so
  // that a snapshot copies one pointer per list under light traffic, not one per transfer.
  // The step's own reference then goes with `batch`, after the lock.
  const bool joins = !blocks_.empty() && blocks_.back().records == batch && blocks_.back().end == first;
  if (!joins) blocks_.push_back(Block{std::move(batch), first, 0, 0, 0});
  Block& added = blocks_.back();
  for (const proto::CaptureRecord& record : std::span(added.records->begin() + first, end - first)) {
    const uint64_t size = counted_size(record);
    entries_.push_back(RingEntry{RingRecord(&record, &added.records), next_seq_++, size});
    bytes_ += size;
  }
  added.end = end;
  added.live += end - first;
  if (held) {
    const uint64_t charge = *held + (end - first) * sizeof(RingEntry) + (joins ? 0 : sizeof(Block));
    added.held += charge;
    held_ += charge;
  }
  // The records of a block share its charge, those joined later too.
  added.held_each = added.held / added.live;
  // Evicting once after the whole list leaves what evicting after every record would (the
  // newest records that fit), in one pass over the oldest entries instead of one at a time.
  while ((bytes_ > capacity_ || held_ > capacity_) && !entries_.empty()) {
    bytes_ -= std::min(bytes_, entries_.front().size);
    if (evicted_ != std::numeric_limits<uint64_t>::max()) ++evicted_;
    entries_.pop_front();
    // Entries leave in order, so the oldest entry belongs to the oldest block.
    Block& oldest = blocks_.front();
    const uint64_t share = oldest.live == 1 ? oldest.held : std::min(oldest.held, oldest.held_each);
    oldest.held -= share;
    held_ -= share;
    if (--oldest.live == 0 && &oldest != &added) {
      released.push_back(std::move(oldest.records));
      blocks_.pop_front();
    }
  }
  // A list whose records all evicted themselves leaves with them.
  if (added.live == 0) {
    released.push_back(std::move(added.records));
    blocks_.pop_back();
  }
}

void LiveRing::clear_ring() {
  std::deque<RingEntry> dropped;
  std::deque<Block> dropped_blocks;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    dropped_blocks.swap(blocks_);
    bytes_ = 0;
    held_ = 0;
    next_seq_ = 1;
    evicted_ = 0;
  }
}

RingStatus LiveRing::ring_status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

RingSnapshot LiveRing::snapshot() const {
  RingSnapshot out;
  std::lock_guard lock(mutex_);
  out.status_ = status_locked();
  out.parts_.reserve(blocks_.size());
  for (const Block& block : blocks_) out.parts_.push_back({block.records, block.end - block.live, block.end});
  return out;
}

RingStatus LiveRing::status_locked() const {
  RingStatus status;
  status.count = entries_.size();
  status.first_seq = entries_.empty() ? next_seq_ : entries_.front().seq;
  status.next_seq = next_seq_;
  status.bytes = bytes_;
  status.capacity_bytes = capacity_;
  status.evicted = evicted_;
  return status;
}

}  // namespace zub::store
