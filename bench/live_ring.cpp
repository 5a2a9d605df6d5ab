// Live ring: pushing records into a full ring (every push evicts), copying the newest
// 100,000 entries out under its lock, as the records query does, and a snapshot of a 256 MiB
// ring filled under light traffic, where every transfer's one record is a step of its own.
// References from the same run: the same records moved through a plain byte-bounded
// std::deque<CaptureRecord> (no sharing, no lock), a deep copy of the same 100,000 records, and
// the reader's keeping of one more light transfer in the full ring (parse and push).
// Goals: at least 10 M pushes/s; a 100,000-record copy within 10 ms; the light-traffic
// snapshot well under 1 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "capture/capture_reader.hpp"
#include "capture/transfer_records.hpp"
#include "proto/record_parser.hpp"
#include "store/live_ring.hpp"
#include "traffic/encoder.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

using zub::store::counted_size;
using zub::store::LiveRing;
using zub::store::RingEntry;
using zub::store::RingSnapshot;
using zub::store::RingStatus;
using zub::proto::CaptureRecord;
using zub::proto::RecordParser;
using Batch = std::vector<CaptureRecord>;

constexpr uint64_t kCapacity = 67'108'864;  // the default live_buffer_bytes
constexpr size_t kChunk = 256 * 1024;       // one bulk transfer
constexpr size_t kPushes = 1'000'000;
constexpr size_t kCopied = 100'000;

// Records of realistic generated traffic, in the batches one bulk transfer yields.
const std::vector<Batch>& transfer_batches() {
  static const std::vector<Batch> batches = [] {
    zub::traffic::TrafficOptions options;
    options.seed = 2024;
    zub::traffic::TrafficGenerator generator(options);
    zub::traffic::Bytes stream;
    RecordParser parser;
    std::vector<Batch> out;
    size_t records = 0;
    // Enough to fill the ring and then push a million more.
    while (records < 3 * kPushes) {
      stream.clear();
      generator.generate(stream, kChunk);
      Batch batch = parser.parse(std::span<const uint8_t>(stream.data(), stream.size()));
      records += batch.size();
      out.push_back(std::move(batch));
    }
    return out;
  }();
  return batches;
}

// Fills the ring until it evicts, and returns the index of the next batch.
size_t fill(LiveRing& ring) {
  const std::vector<Batch>& source = transfer_batches();
  size_t i = 0;
  while (ring.ring_status().evicted == 0) ring.push_batch(source[i++ % source.size()]);
  return i;
}

// The reference: the same byte budget over a plain deque of records, each list copied just
// before it is moved in, as for the ring.
double plain_deque_rate() {
  const std::vector<Batch>& source = transfer_batches();
  struct Sized {
    CaptureRecord record;
    uint64_t size;
  };
  std::deque<Sized> queue;
  uint64_t bytes = 0;
  uint64_t evicted = 0;
  auto push = [&](Batch& batch) {
    for (CaptureRecord& record : batch) {
      const uint64_t size = counted_size(record);
      queue.push_back(Sized{std::move(record), size});
      bytes += size;
      while (bytes > kCapacity) {
        bytes -= queue.front().size;
        queue.pop_front();
        ++evicted;
      }
    }
  };
  size_t next = 0;
  while (evicted == 0) {
    Batch batch = source[next++ % source.size()];
    push(batch);
  }
  uint64_t records = 0;
  double seconds = 0;
  while (records < kPushes) {
    Batch batch = source[next++ % source.size()];
    records += batch.size();
    const auto start = std::chrono::steady_clock::now();
    push(batch);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  benchmark::DoNotOptimize(queue.size());
  return static_cast<double>(records) / seconds;
}

void BM_PushFullRing(benchmark::State& state) {
  const double reference = plain_deque_rate();
  const std::vector<Batch>& source = transfer_batches();
  uint64_t pushed = 0;
  double seconds = 0;
  for (auto _ : state) {
    LiveRing ring(kCapacity);
    size_t next = fill(ring);
    const uint64_t evicted_before = ring.ring_status().evicted;
    uint64_t records = 0;
    double iteration_seconds = 0;
    while (records < kPushes) {
      // Each list is copied just before its push, untimed, so it is as warm as the records
      // the reader's parser has just made.
      Batch batch = source[next++ % source.size()];
      records += batch.size();
      const auto start = std::chrono::steady_clock::now();
      ring.push_batch(std::move(batch));
      iteration_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetIterationTime(iteration_seconds);
    seconds += iteration_seconds;
    pushed += records;
    state.counters["evicted_per_push"] =
        static_cast<double>(ring.ring_status().evicted - evicted_before) / static_cast<double>(records);
  }
  const double rate = static_cast<double>(pushed) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(pushed));
  state.counters["Mpushes_per_s"] = rate / 1e6;
  state.counters["plain_deque_Mpushes_per_s"] = reference / 1e6;
  state.counters["ratio_to_plain_deque"] = rate / reference;
}

void BM_CopyNewest100k(benchmark::State& state) {
  LiveRing ring(kCapacity);
  fill(ring);
  // The reference: a deep copy of the same records.
  const std::vector<CaptureRecord> originals = ring.with_entries([](const std::deque<RingEntry>& entries, const RingStatus&) {
    std::vector<CaptureRecord> out;
    out.reserve(kCopied);
    for (size_t i = entries.size() - kCopied; i < entries.size(); ++i) out.push_back(*entries[i].record);
    return out;
  });
  const auto deep_start = std::chrono::steady_clock::now();
  int deep_rounds = 0;
  do {
    std::vector<CaptureRecord> copy(originals);
    benchmark::DoNotOptimize(copy.data());
    ++deep_rounds;
  } while (std::chrono::steady_clock::now() - deep_start < std::chrono::milliseconds(300));
  const double deep_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deep_start).count() / deep_rounds;

  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<RingEntry> copy = ring.with_entries([](const std::deque<RingEntry>& entries, const RingStatus& status) {
      const uint64_t from = status.next_seq - kCopied;  // the newest 100,000 by sequence number
      std::vector<RingEntry> out;
      out.reserve(kCopied);
      const auto first = entries.begin() + static_cast<std::ptrdiff_t>(from - status.first_seq);
      out.assign(first, entries.end());
      return out;
    });
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    copy.clear();  // releasing the references is the reader's cost after the lock, not the copy's
    state.ResumeTiming();
  }
  const double copy_ms = total_ms / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCopied));
  state.counters["copy_ms"] = copy_ms;
  state.counters["deep_copy_ms"] = deep_ms;
  state.counters["ratio_to_deep_copy"] = copy_ms / deep_ms;
}

// The snapshot's call is timed; dropping it, which releases one reference per part, is not.
void BM_SnapshotUnderLightTraffic(benchmark::State& state) {
  constexpr uint64_t kLightRingBytes = 268'435'456;  // 256 MiB
  auto ring = std::make_shared<LiveRing>(kLightRingBytes);
  zub::capture::TransferRecords kept(ring, zub::proto::BatchMemory::create());
  RecordParser parser({.keep_payload = true});
  zub::traffic::Bytes transfer;
  uint64_t ts = 0;
  const auto keep_one = [&] {
    transfer.clear();
    zub::traffic::append_sync(transfer, ++ts, 0, 0);
    kept.take(parser, transfer);
    if (kept.cache_bytes() >= zub::capture::kCacheBatchBytes) (void)kept.take_cache_batch();
  };
  while (ring->ring_status().evicted == 0) keep_one();
  constexpr int kReferenceTransfers = 100'000;
  const auto reference_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReferenceTransfers; ++i) keep_one();
  const double transfer_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - reference_start).count() /
      kReferenceTransfers;

  double total_ms = 0;
  size_t parts = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RingSnapshot snapshot = ring->snapshot();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1e3);
    total_ms += ms;
    parts = snapshot.parts().size();
  }
  const double snapshot_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(ring->ring_status().count);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["parts_MB"] = static_cast<double>(parts * sizeof(RingSnapshot::Part)) / 1e6;
  state.counters["snapshot_ms"] = snapshot_ms;
  state.counters["transfer_us"] = transfer_us;
  state.counters["ratio_to_transfer"] = snapshot_ms * 1e3 / transfer_us;
}

}  // namespace

BENCHMARK(BM_PushFullRing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_CopyNewest100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotUnderLightTraffic)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

BENCHMARK_MAIN();
