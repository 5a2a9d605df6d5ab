// The whole capture reader path: a pre-generated realistic stream replayed through a bulk
// queue at full speed into the reader's parser, the live ring and 256 KiB batches to a real
// cache writer in a temporary folder (ZUB_BENCH_DIR, else /tmp). References from the same run:
// the live parser alone over the same transfers, and plain write(2) of the same bytes to the
// same folder. Also the longest a single ring push takes (it bounds how long the ring's lock
// is held), over the same per-transfer record lists. The same path again with the transfers
// coming from the simulated board at "max" replaying the stream through its bulk IN queue.
// Goal: at least 1 GB/s, or at least 0.8 of the folder's plain write rate, with no drops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>   // open
#include <unistd.h>  // write, getpid

#include "capture/capture_reader.hpp"
#include "capture/shared_stats.hpp"
#include "proto/record_parser.hpp"
#include "sim/sim_host.hpp"
#include "store/cache_writer.hpp"
#include "store/live_ring.hpp"
#include "store/segment_cache.hpp"
#include "support/bench_files.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

namespace fs = std::filesystem;
using zub::capture::kCaptureTransferBytes;
using zub::platform::BulkCompletion;
using zub::traffic::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kStreamBytes = 256 * kMiB;
constexpr size_t kReplays = 4;                    // 1 GiB per run
constexpr uint64_t kRingBytes = 67'108'864;       // the default live_buffer_bytes

fs::path bench_root() { return zub::bench::bench_root("reader"); }

// Whole activities, so the replay's seam falls on a record boundary.
const Bytes& stream() {
  static const Bytes bytes = [] {
    zub::traffic::TrafficOptions options;
    options.seed = 2024;
    zub::traffic::TrafficGenerator generator(options);
    Bytes out;
    out.reserve(kStreamBytes + kMiB);
    generator.generate(out, kStreamBytes);
    return out;
  }();
  return bytes;
}

// The transfers of one replay: 256 KiB views of the stream, the last one shorter.
std::vector<std::span<const uint8_t>> transfers() {
  std::vector<std::span<const uint8_t>> out;
  const Bytes& s = stream();
  for (size_t at = 0; at < s.size(); at += kCaptureTransferBytes) {
    out.emplace_back(s.data() + at, std::min(kCaptureTransferBytes, s.size() - at));
  }
  return out;
}

// The stream for the simulator's replay, shared without owning it.
std::shared_ptr<const Bytes> shared_stream() { return std::shared_ptr<const Bytes>(std::shared_ptr<const Bytes>(), &stream()); }

uint64_t total_bytes() { return static_cast<uint64_t>(stream().size()) * kReplays; }

// A board that always has the next transfer ready; completions are views of the stream, so
// the queue costs nothing. After the last one it asks the reader to stop, as the engine does.
class ReplayQueue final : public zub::platform::BulkQueue {
 public:
  explicit ReplayQueue(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)), chunks_(transfers()) {}

  uint8_t endpoint() const override { return 0x81; }
  void submit(size_t slot, size_t) override { pending_.push_back(slot); }
  void submit_out(size_t, std::span<const uint8_t>) override { std::abort(); }
  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds) override {
    if (pending_.empty()) return std::nullopt;
    const size_t slot = pending_.front();
    pending_.pop_front();
    if (cancelled_ || next_ == chunks_.size() * kReplays) {
      return BulkCompletion{slot, {0, zub::platform::TransferError{zub::platform::TransferFailure::Cancelled, 0}}, {}};
    }
    const std::span<const uint8_t> data = chunks_[next_++ % chunks_.size()];
    if (next_ == chunks_.size() * kReplays) stop_->store(true);
    return BulkCompletion{slot, {data.size(), std::nullopt}, data};
  }
  void cancel_all() override { cancelled_ = true; }
  size_t release(std::chrono::milliseconds) override {
    const size_t left = pending_.size();
    pending_.clear();
    return left;
  }
  size_t pending() const override { return pending_.size(); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<std::span<const uint8_t>> chunks_;
  std::deque<size_t> pending_;
  size_t next_ = 0;
  bool cancelled_ = false;
};

struct PathRun {
  double seconds = 0;
  uint64_t cached = 0;
  uint64_t dropped = 0;
  uint64_t dropped_batches = 0;
};

// Runs the reader over `queue` (its transfers already submitted) into a real cache writer in
// `dir`. Seconds from the first transfer to the writer's acknowledgement of the last batch.
PathRun run_reader(std::unique_ptr<zub::platform::BulkQueue> queue, std::shared_ptr<std::atomic<bool>> stop,
                   const fs::path& dir) {
  auto cache = zub::store::open_cache(dir, zub::config::CacheConfig{});
  auto [sender, receiver] = zub::store::make_cache_channel();
  zub::platform::NamedThread writer = zub::store::start_cache_writer(std::move(receiver), cache).thread;
  auto ring = std::make_shared<zub::store::LiveRing>(kRingBytes);
  std::promise<std::optional<std::string>> done;
  std::future<std::optional<std::string>> report = done.get_future();

  const auto start = Clock::now();
  zub::capture::run_capture_reader(zub::capture::CaptureReaderInputs{
      std::move(queue), std::move(stop), ring, sender, std::make_shared<zub::capture::SharedParserStats>(),
      std::move(done), true, cache});
  zub::store::CacheFlush flush;
  std::future<void> flushed = flush.reply.get_future();
  if (!sender.send(zub::store::CacheMessage{std::move(flush)})) std::abort();
  flushed.get();
  PathRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (report.get().has_value()) std::abort();
  { auto gone = std::move(sender); }
  writer.join();
  const zub::store::CacheStatus status = cache->cache_status();
  run.cached = status.bytes;
  run.dropped = status.dropped_bytes;
  run.dropped_batches = status.dropped_batches;
  return run;
}

PathRun run_reader_path(const fs::path& dir) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_unique<ReplayQueue>(stop);
  for (size_t slot = 0; slot < zub::capture::kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
  return run_reader(std::move(queue), stop, dir);
}

// The simulator's bulk IN queue, asking the reader to stop once a run's bytes came through.
class SimCountingQueue final : public zub::platform::BulkQueue {
 public:
  SimCountingQueue(std::unique_ptr<zub::platform::BulkQueue> inner, std::shared_ptr<std::atomic<bool>> stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}

  uint8_t endpoint() const override { return inner_->endpoint(); }
  void submit(size_t slot, size_t length) override { inner_->submit(slot, length); }
  void submit_out(size_t, std::span<const uint8_t>) override { std::abort(); }
  std::optional<BulkCompletion> next_completion(std::chrono::milliseconds timeout) override {
    auto completion = inner_->next_completion(timeout);
    if (completion && completion->result.ok()) {
      delivered_ += completion->result.length;
      if (delivered_ >= total_bytes()) stop_->store(true);
    }
    return completion;
  }
  void cancel_all() override { inner_->cancel_all(); }
  size_t release(std::chrono::milliseconds timeout) override { return inner_->release(timeout); }
  size_t pending() const override { return inner_->pending(); }

 private:
  std::unique_ptr<zub::platform::BulkQueue> inner_;
  std::shared_ptr<std::atomic<bool>> stop_;
  uint64_t delivered_ = 0;
};

// The reader path with the simulator's queue in place of the replay queue.
PathRun run_reader_path_on_sim(const fs::path& dir) {
  using namespace std::chrono_literals;
  zub::sim::SimConfig config = zub::sim::default_sim_config();
  config.boards[0].logic = zub::sim::LogicKind::Capture;
  config.boards[0].stream.max_rate = true;
  config.boards[0].stream.random_cuts = false;
  zub::sim::SimHost host(config, {});
  if (!host.set_stream_replay_for_test("ZUB0001", shared_stream())) std::abort();
  auto device = host.open(host.enumerate().at(0));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_unique<SimCountingQueue>(device->open_bulk(0x81), stop);
  for (size_t slot = 0; slot < zub::capture::kCaptureTransfers; ++slot) queue->submit(slot, kCaptureTransferBytes);
  const std::vector<uint8_t> enable{0x08, 0xE2, 0x09, 0x11};
  if (!device->control_out(0x7C, 0, 0, enable, 1500ms).ok()) std::abort();

  return run_reader(std::move(queue), stop, dir);
}

double run_parser_alone() {
  const auto chunks = transfers();
  const auto start = Clock::now();
  zub::proto::RecordParser parser({.keep_payload = true, .require_sync = true, .synced = false});
  std::vector<zub::proto::CaptureRecord> records;
  for (size_t r = 0; r < kReplays; ++r) {
    for (const auto& chunk : chunks) {
      records.clear();
      parser.parse(chunk, records);
      benchmark::DoNotOptimize(records.data());
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_plain_write(const fs::path& dir) {
  const auto chunks = transfers();
  const fs::path path = dir / "plain.bin";
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t r = 0; r < kReplays; ++r) {
    for (const auto& chunk : chunks) zub::bench::write_whole(fd, chunk.data(), chunk.size());
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reader path beside the parser alone and plain write(2) of the same bytes; the sustained
// rate counts what reached the cache. `exact` holds the cached bytes to the stream's (the
// simulator may send a little more before the stop takes effect).
void measure_reader_path(benchmark::State& state, PathRun (*run_path)(const fs::path&), bool exact) {
  const fs::path root = bench_root();
  stream();
  double reader_seconds = 0;
  double parser_seconds = 0;
  double plain_seconds = 0;
  double cached = 0;
  uint64_t dropped = 0;
  uint64_t dropped_batches = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "plain");
    state.ResumeTiming();
    // Alternate the order so neither disk side always meets a page cache the other just filled.
    PathRun run;
    if (round++ % 2 == 0) {
      run = run_path(root / "cache");
      plain_seconds += run_plain_write(root / "plain");
    } else {
      plain_seconds += run_plain_write(root / "plain");
      run = run_path(root / "cache");
    }
    parser_seconds += run_parser_alone();
    reader_seconds += run.seconds;
    cached += static_cast<double>(run.cached);
    dropped += run.dropped;
    dropped_batches += run.dropped_batches;
    // Everything but the three records the parser hunts through reaches the cache.
    if (run.cached + 4096 < total_bytes() || (exact && run.cached > total_bytes())) std::abort();
  }
  fs::remove_all(root);
  const double total = static_cast<double>(total_bytes()) * static_cast<double>(state.iterations());
  state.counters["reader_GBps"] = cached / reader_seconds / 1e9;
  state.counters["parser_GBps"] = total / parser_seconds / 1e9;
  state.counters["plain_write_GBps"] = total / plain_seconds / 1e9;
  state.counters["ratio_to_plain_write"] = (cached / reader_seconds) / (total / plain_seconds);
  state.counters["ratio_to_parser"] = (cached / reader_seconds) / (total / parser_seconds);
  state.counters["dropped_bytes"] = static_cast<double>(dropped);
  state.counters["dropped_batches"] = static_cast<double>(dropped_batches);
}

void BM_CaptureReaderPath(benchmark::State& state) { measure_reader_path(state, run_reader_path, true); }

// The same, the transfers taken from the simulated board.
void BM_CaptureReaderPathOnSim(benchmark::State& state) { measure_reader_path(state, run_reader_path_on_sim, false); }

// Each push times the whole call, allocation before the lock and freeing after it included,
// so the lock is held for less.
void BM_RingPushPerTransfer(benchmark::State& state) {
  const auto chunks = transfers();
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    zub::store::LiveRing ring(kRingBytes);
    micros.clear();
    // The reader hands over a fresh batch per transfer.
    zub::proto::RecordParser parser({.keep_payload = true, .require_sync = true, .synced = false});
    std::vector<zub::proto::RecordBatch> batches;
    for (const auto& chunk : chunks) {
      batches.emplace_back(0, chunk.size());
      parser.parse(chunk, batches.back());
    }
    state.ResumeTiming();
    for (auto& batch : batches) {
      const auto start = Clock::now();
      ring.push_batch(std::move(batch));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.PauseTiming();
    batches.clear();
    state.ResumeTiming();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["pushes"] = static_cast<double>(micros.size());
  state.counters["push_peak_us"] = micros.back();
  state.counters["push_p999_us"] = micros[micros.size() * 999 / 1000];
  state.counters["push_median_us"] = micros[micros.size() / 2];
}

BENCHMARK(BM_CaptureReaderPath)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureReaderPathOnSim)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RingPushPerTransfer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
