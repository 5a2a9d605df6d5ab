// The live ring: counted sizes, numbering, eviction by the byte budget and the status.
#include "store/live_ring.hpp"

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "store/cache_test_support.hpp"

namespace zub::store {
namespace {

using proto::CaptureRecord;

using test::kMiB;

// An event record that counts exactly `counted` bytes (at least 80).
CaptureRecord event_counting(uint64_t counted) {
  std::vector<uint8_t> raw(counted - kRingEntryOverhead, 0x42);
  return CaptureRecord(proto::UnknownRecord{}, std::span<const uint8_t>(raw));
}

std::vector<CaptureRecord> events_counting(uint64_t counted, size_t count) {
  std::vector<CaptureRecord> out;
  for (size_t i = 0; i < count; ++i) out.push_back(event_counting(counted));
  return out;
}

RingStatus status(uint64_t first, uint64_t next, uint64_t count, uint64_t bytes, uint64_t capacity, uint64_t evicted) {
  return RingStatus{first, next, count, bytes, capacity, evicted};
}

std::vector<uint64_t> seqs(const LiveRing& ring) {
  return ring.with_entries([](const std::deque<RingEntry>& entries, const RingStatus&) {
    std::vector<uint64_t> out;
    for (const RingEntry& entry : entries) out.push_back(entry.seq);
    return out;
  });
}

TEST(LiveRingSize, CountsRawBytesAndKeptPayloads) {
  std::vector<uint8_t> raw(100, 0);
  proto::Transaction transaction;
  proto::TransactionPacket with_data;
  with_data.has_payload = true;
  with_data.len = 64;
  with_data.payload_offset = 10;
  proto::TransactionPacket handshake;
  handshake.has_payload = true;
  handshake.len = 2;
  handshake.payload_offset = 80;
  proto::TransactionPacket dropped;  // its bytes were not kept
  dropped.len = 30;
  transaction.packets.push_back(with_data);
  transaction.packets.push_back(dropped);
  transaction.packets.push_back(handshake);
  EXPECT_EQ(counted_size(CaptureRecord(transaction, std::span<const uint8_t>(raw))), 246u);

  std::vector<uint8_t> sync_raw(16, 0);
  EXPECT_EQ(counted_size(CaptureRecord(proto::SyncEvent{}, std::span<const uint8_t>(sync_raw))), 96u);
}

TEST(LiveRing, CapacityHasAFloorOfOneMiB) {
  EXPECT_EQ(LiveRing(4 * kMiB).ring_status().capacity_bytes, 4 * kMiB);
  EXPECT_EQ(LiveRing(kMiB).ring_status().capacity_bytes, kMiB);
  EXPECT_EQ(LiveRing(kMiB - 1).ring_status().capacity_bytes, kMiB);
  EXPECT_EQ(LiveRing(0).ring_status().capacity_bytes, kMiB);
  EXPECT_EQ(LiveRing(0).ring_status(), status(1, 1, 0, 0, kMiB, 0));
}

TEST(LiveRing, FillsExactlyThenEvictsTheOldest) {
  LiveRing ring(4 * kMiB);
  ring.push_batch(events_counting(kMiB, 4));
  EXPECT_EQ(ring.ring_status(), status(1, 5, 4, 4 * kMiB, 4 * kMiB, 0));

  ring.push_batch(events_counting(kMiB, 1));
  EXPECT_EQ(ring.ring_status(), status(2, 6, 4, 4 * kMiB, 4 * kMiB, 1));
  EXPECT_EQ(seqs(ring), (std::vector<uint64_t>{2, 3, 4, 5}));

  // One byte more evicts as many from the front as it takes to fit again.
  ring.push_batch(events_counting(kMiB + 1, 1));
  EXPECT_EQ(ring.ring_status(), status(4, 7, 3, 3 * kMiB + 1, 4 * kMiB, 3));
}

TEST(LiveRing, EvictsAfterEveryAppendWithinABatch) {
  LiveRing ring(kMiB);
  // Ten records of 256 KiB in one batch: only the last four stay, numbered 7 to 10.
  ring.push_batch(events_counting(kMiB / 4, 10));
  EXPECT_EQ(ring.ring_status(), status(7, 11, 4, kMiB, kMiB, 6));
  EXPECT_EQ(seqs(ring), (std::vector<uint64_t>{7, 8, 9, 10}));
}

TEST(LiveRing, OversizedRecordEmptiesTheRing) {
  LiveRing ring(kMiB);
  ring.push_batch(events_counting(1000, 3));
  std::vector<CaptureRecord> batch;
  batch.push_back(event_counting(kMiB + 1));
  ring.push_batch(std::move(batch));
  EXPECT_EQ(ring.ring_status(), status(5, 5, 0, 0, kMiB, 4));

  // Numbering goes on after it.
  ring.push_batch(events_counting(100, 1));
  EXPECT_EQ(ring.ring_status(), status(5, 6, 1, 100, kMiB, 4));
}

TEST(LiveRing, EmptyBatchChangesNothing) {
  LiveRing ring(kMiB);
  ring.push_batch(proto::RecordBatch{});
  EXPECT_EQ(ring.ring_status(), status(1, 1, 0, 0, kMiB, 0));
  ring.push_batch(events_counting(200, 2));
  ring.push_batch(std::vector<proto::CaptureRecord>{});
  EXPECT_EQ(ring.ring_status(), status(1, 3, 2, 400, kMiB, 0));
}

TEST(LiveRing, ClearRenumbersAndKeepsCapacity) {
  LiveRing ring(kMiB);
  ring.push_batch(events_counting(kMiB / 2, 5));
  ASSERT_EQ(ring.ring_status().evicted, 3u);
  ring.clear_ring();
  EXPECT_EQ(ring.ring_status(), status(1, 1, 0, 0, kMiB, 0));
  ring.push_batch(events_counting(100, 1));
  EXPECT_EQ(seqs(ring), (std::vector<uint64_t>{1}));
}

TEST(LiveRing, CopiedEntriesOutliveEvictionAndClear) {
  LiveRing ring(kMiB);
  std::vector<CaptureRecord> batch;
  std::vector<uint8_t> raw = {1, 2, 3, 4};
  batch.emplace_back(proto::IoEvent{7, 1, 2}, std::span<const uint8_t>(raw));
  ring.push_batch(std::move(batch));
  const std::vector<RingEntry> copied = ring.with_entries(
      [](const std::deque<RingEntry>& entries, const RingStatus&) { return std::vector<RingEntry>(entries.begin(), entries.end()); });
  ring.clear_ring();
  ring.push_batch(events_counting(kMiB, 1));
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].seq, 1u);
  EXPECT_EQ(copied[0].size, 84u);
  EXPECT_EQ(copied[0].record->io().ts, 7u);
  EXPECT_EQ(copied[0].record->raw().size(), 4u);
}

// Readers copy entries while the writer pushes lists of their own, or pushes the new records
// of lists it goes on filling behind the readers' backs.
TEST(LiveRing, ReadersSeeConsistentEntriesWhileTheWriterPushes) {
  constexpr uint64_t kBatches = 200;
  constexpr uint64_t kPerBatch = 100;
  for (const bool growing : {false, true}) {
    SCOPED_TRACE(growing ? "growing lists" : "a list per push");
    LiveRing ring(kMiB);
    std::atomic<bool> done{false};
    std::jthread writer([&] {
      std::vector<uint8_t> raw(kMiB / 2000, 0);  // about 2,000 fit: the ring evicts all along
      uint64_t seq = 1;
      std::shared_ptr<proto::RecordBatch> open;
      for (uint64_t b = 0; b < kBatches; ++b) {
        std::vector<CaptureRecord> batch;
        for (uint64_t i = 0; i < kPerBatch; ++i) batch.emplace_back(proto::IoEvent{seq++, 0, 0}, std::span<const uint8_t>(raw));
        if (!growing) {
          ring.push_batch(std::move(batch));
          continue;
        }
        if (!open || !open->append_copies(batch)) {
          open = std::make_shared<proto::RecordBatch>(4 * kPerBatch, 4 * kPerBatch * raw.size());
          ASSERT_TRUE(open->append_copies(batch));
        }
        ring.push_batch(open, open->size() - kPerBatch, kPerBatch * raw.size());
      }
      done = true;
    });
    uint64_t checks = 0;
    bool last_round = false;
    while (!last_round) {
      last_round = done.load();
      const std::vector<RingEntry> copied = ring.with_entries([](const std::deque<RingEntry>& entries, const RingStatus& s) {
        EXPECT_LE(s.bytes, s.capacity_bytes);
        EXPECT_EQ(s.count, entries.size());
        if (!entries.empty()) {
          EXPECT_EQ(s.first_seq, s.next_seq - entries.size());
        }
        return std::vector<RingEntry>(entries.begin(), entries.end());
      });
      // The copies stay valid and unchanged after the lock is gone and while the ring evicts.
      for (size_t i = 0; i < copied.size(); ++i) {
        ASSERT_EQ(copied[i].record->io().ts, copied[i].seq);
        if (i > 0) {
          ASSERT_EQ(copied[i].seq, copied[i - 1].seq + 1);
        }
      }
      ++checks;
    }
    writer.join();
    EXPECT_GE(checks, 1u);
    EXPECT_EQ(ring.ring_status().next_seq, kBatches * kPerBatch + 1);
  }
}

std::shared_ptr<const proto::RecordBatch> batch_of(std::vector<CaptureRecord> records) {
  auto batch = std::make_shared<proto::RecordBatch>(records.size(), 0);
  for (CaptureRecord& record : records) batch->push_back(std::move(record));
  return batch;
}

// The memory a pushed list keeps alive counts against the capacity as well: its records leave
// oldest first, each with its share, while either total is over; the counted bytes stay the
// records' own.
TEST(LiveRing, MemoryTheRecordsHoldIsKeptWithinTheCapacityToo) {
  LiveRing ring(4 * kMiB);
  ring.push_batch(batch_of(events_counting(1000, 4)), 0, 3 * kMiB);
  EXPECT_EQ(ring.ring_status(), status(1, 5, 4, 4000, 4 * kMiB, 0));
  // 5 MiB held in all: two of the first list's records (about 0.75 MiB each) must go.
  ring.push_batch(batch_of(events_counting(1000, 4)), 0, 2 * kMiB);
  EXPECT_EQ(ring.ring_status(), status(3, 9, 6, 6000, 4 * kMiB, 2));
  // Without a charge only the counted sizes count.
  ring.push_batch(batch_of(events_counting(kMiB, 2)));
  EXPECT_EQ(ring.ring_status(), status(3, 11, 8, 6000 + 2 * kMiB, 4 * kMiB, 2));
  // The last of a list takes what is left of its charge: once the first list is gone, a list
  // holding the 1.5 MiB it held still fits.
  ring.push_batch(batch_of(events_counting(1000, 1)), 0, kMiB + kMiB / 4);
  EXPECT_EQ(ring.ring_status().evicted, 4u);
  EXPECT_EQ(ring.ring_status().first_seq, 5u);
  // A list holding more than the capacity empties the ring but for its newest records whose
  // shares fit.
  ring.push_batch(batch_of(events_counting(1000, 3)), 0, 4 * kMiB);
  EXPECT_EQ(ring.ring_status(), status(13, 15, 2, 2000, 4 * kMiB, 12));
  ring.clear_ring();
  ring.push_batch(batch_of(events_counting(1000, 1)), 0, 4 * kMiB - kMiB / 2);
  EXPECT_EQ(ring.ring_status(), status(1, 2, 1, 1000, 4 * kMiB, 0)) << "the clear forgot every charge";
}

// A list that grows after it was pushed is pushed again from its first new record: the
// records already in the ring stay where they are.
TEST(LiveRing, PushFromAnIndexTakesOnlyTheRecordsBehindIt) {
  LiveRing ring(kMiB);
  auto batch = std::make_shared<proto::RecordBatch>(8, 0);
  const std::vector<CaptureRecord> events = events_counting(100, 5);
  ASSERT_TRUE(batch->append_copies(std::span<const CaptureRecord>(events).first(3)));
  ring.push_batch(batch, 0, 1);
  ASSERT_TRUE(batch->append_copies(std::span<const CaptureRecord>(events).subspan(3)));
  ring.push_batch(batch, 3, 1);
  ring.push_batch(batch, 5, 1);  // nothing new
  EXPECT_EQ(ring.ring_status(), status(1, 6, 5, 500, kMiB, 0));
  ring.with_entries([&](const std::deque<RingEntry>& entries, const RingStatus&) {
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].record.get(), batch->begin() + i) << i;
  });
}

// A snapshot shows the records the ring holds, each once: of a list pushed in steps, the
// records of every step still there, and none the list took after its last push.
TEST(LiveRing, SnapshotOfAListPushedInStepsHoldsTheRingsRecords) {
  LiveRing ring(kMiB);
  auto batch = std::make_shared<proto::RecordBatch>(16, 3 * kMiB);
  const std::vector<CaptureRecord> events = events_counting(kMiB / 4, 9);
  const auto part = [&](size_t first, size_t count) {
    return std::span<const CaptureRecord>(events).subspan(first, count);
  };
  ASSERT_TRUE(batch->append_copies(part(0, 3)));
  ring.push_batch(batch, 0, 1);
  ASSERT_TRUE(batch->append_copies(part(3, 3)));
  ring.push_batch(batch, 3, 1);  // four fit: the first two records leave
  ASSERT_TRUE(batch->append_copies(part(6, 3)));  // not pushed yet
  EXPECT_EQ(ring.ring_status(), status(3, 7, 4, kMiB, kMiB, 2));

  std::vector<std::pair<uint64_t, const CaptureRecord*>> in_ring;
  ring.with_entries([&](const std::deque<RingEntry>& entries, const RingStatus&) {
    for (const RingEntry& entry : entries) in_ring.emplace_back(entry.seq, entry.record.get());
  });
  std::vector<std::pair<uint64_t, const CaptureRecord*>> in_snapshot;
  const RingSnapshot snapshot = ring.snapshot();
  snapshot.for_each([&](const CaptureRecord& record, uint64_t seq) { in_snapshot.emplace_back(seq, &record); });
  EXPECT_EQ(in_snapshot, in_ring);
  EXPECT_EQ(snapshot.status(), ring.ring_status());
}

// Steps of a list that follow each other in the ring are one part of a snapshot, so that its
// cost follows the lists, not the steps; a step behind another list starts a part of its own.
// What the list was charged with its first step is shared by the records of the steps joined.
TEST(LiveRing, ConsecutiveStepsOfAListAreOnePart) {
  LiveRing ring(4 * kMiB);
  auto list = std::make_shared<proto::RecordBatch>(8, 0);
  const std::vector<CaptureRecord> events = events_counting(1000, 6);
  const auto step = [&](size_t first, size_t count) {
    ASSERT_TRUE(list->append_copies(std::span<const CaptureRecord>(events).subspan(first, count)));
    ring.push_batch(list, first, first == 0 ? 3 * kMiB : 0);
  };
  step(0, 2);
  step(2, 2);
  EXPECT_EQ(ring.snapshot().parts().size(), 1u);
  // 5 MiB held with another list: the four records share the 3 MiB, so two of them must go.
  const auto other = batch_of(events_counting(1000, 1));
  ring.push_batch(other, 0, 2 * kMiB);
  EXPECT_EQ(ring.ring_status(), status(3, 6, 3, 3000, 4 * kMiB, 2));
  step(4, 2);

  const RingSnapshot snapshot = ring.snapshot();
  std::vector<std::tuple<const proto::RecordBatch*, size_t, size_t>> parts;
  for (const RingSnapshot::Part& part : snapshot.parts()) parts.emplace_back(part.block.get(), part.first, part.end);
  EXPECT_EQ(parts, (std::vector<std::tuple<const proto::RecordBatch*, size_t, size_t>>{
                       {list.get(), 2, 4}, {other.get(), 0, 1}, {list.get(), 4, 6}}));
}

// The record numbered `seq`: its time stamp is the number and its bytes follow from it, so
// a reader can tell each record's place and content.
size_t seeded_size(uint64_t seq) { return 16 + seq % 48 * 4; }
CaptureRecord seeded_record(uint64_t seq) {
  std::vector<uint8_t> raw(seeded_size(seq));
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(seq + i);
  return CaptureRecord(proto::IoEvent{seq, 0, 0}, std::span<const uint8_t>(raw));
}
bool is_seeded(const CaptureRecord& record, uint64_t seq) {
  const std::span<const uint8_t> raw = record.raw();
  if (record.io().ts != seq || raw.size() != seeded_size(seq)) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != static_cast<uint8_t>(seq + i)) return false;
  }
  return true;
}

// Snapshots taken while the writer appends to lists it pushes in steps, as the capture reader
// fills a block shared by small transfers: each holds exactly the ring's records of one moment,
// in order and each once, and none appended but not pushed yet.
TEST(LiveRing, SnapshotsHoldTheRingsRecordsWhileTheWriterGrowsListsInSteps) {
  constexpr uint64_t kRecords = 30'000;
  constexpr size_t kListRecords = 512;
  LiveRing ring(kMiB);  // about 2,400 records fit: the ring evicts all along
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    std::mt19937 random(2024);
    std::shared_ptr<proto::RecordBatch> open;
    size_t pushed = 0;
    uint64_t seq = 1;
    while (seq <= kRecords) {
      std::vector<CaptureRecord> step;
      for (size_t n = 1 + random() % 8; n > 0 && seq <= kRecords; --n) step.push_back(seeded_record(seq++));
      uint64_t held = 0;  // the list is charged once, with its first step
      if (!open || !open->append_copies(step)) {
        open = std::make_shared<proto::RecordBatch>(kListRecords, kListRecords * seeded_size(47));
        pushed = 0;
        ASSERT_TRUE(open->append_copies(step));
        held = open->memory_bytes();
      }
      ring.push_batch(open, pushed, held);
      pushed = open->size();
    }
    done = true;
  });
  uint64_t snapshots = 0;
  bool last_round = false;
  while (!last_round) {
    last_round = done.load();
    const RingSnapshot snapshot = ring.snapshot();
    const RingStatus& s = snapshot.status();
    uint64_t end = s.first_seq;
    uint64_t wrong = 0;
    snapshot.for_each([&](const CaptureRecord& record, uint64_t seq) {
      if (wrong == 0 && !is_seeded(record, seq)) wrong = seq;
      end = seq + 1;
    });
    ASSERT_EQ(wrong, 0u) << "the record shown as " << wrong << " is another one";
    ASSERT_EQ(end, s.next_seq) << "the snapshot holds " << end - s.first_seq << " records, the ring " << s.count;
    ASSERT_EQ(s.count, s.next_seq - s.first_seq);
    ++snapshots;
  }
  writer.join();
  EXPECT_GE(snapshots, 1u);
  EXPECT_EQ(ring.ring_status().next_seq, kRecords + 1);
  EXPECT_GT(ring.ring_status().evicted, 0u);
}

TEST(LiveRing, StatusJsonHasSixSortedKeys) {
  EXPECT_EQ(json::write(ring_status_json(status(2, 6, 4, 4194304, 4194304, 1))),
            R"({"bytes":4194304,"capacity_bytes":4194304,"count":4,"evicted":1,"first_seq":2,"next_seq":6})");
}

}  // namespace
}  // namespace zub::store
