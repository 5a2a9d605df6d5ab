// The live ring: numbering, budget accounting and eviction under one mutex.
#include "capture/live_ring.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace zub::capture {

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
  if (records.empty()) return;
  // One allocation per list: the entries point into it and keep it alive together, so a push
  // moves no record, and the list's memory returns once its last record has left the ring.
  // Allocation happens before the lock and freeing after it, so readers wait only for the
  // bookkeeping.
  const auto batch = std::make_shared<const std::vector<proto::CaptureRecord>>(std::move(records));
  std::vector<SharedRecord> released;  // declared before the lock, so dropped after its release
  released.reserve(batch->size());     // a full ring evicts about one entry per push
  std::lock_guard lock(mutex_);
  for (const proto::CaptureRecord& record : *batch) {
    const uint64_t size = counted_size(record);
    entries_.push_back(RingEntry{SharedRecord(batch, &record), next_seq_++, size});
    bytes_ += size;
    while (bytes_ > capacity_ && !entries_.empty()) {
      RingEntry& front = entries_.front();
      bytes_ -= std::min(bytes_, front.size);
      if (evicted_ != std::numeric_limits<uint64_t>::max()) ++evicted_;
      released.push_back(std::move(front.record));
      entries_.pop_front();
    }
  }
}

void LiveRing::clear_ring() {
  std::deque<RingEntry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    bytes_ = 0;
    next_seq_ = 1;
    evicted_ = 0;
  }
}

RingStatus LiveRing::ring_status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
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

}  // namespace zub::capture
