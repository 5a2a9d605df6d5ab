// Simulated board at "max" rate: a pre-generated capture stream replayed through the bulk IN
// queue (eight 256 KiB reads, each requeued at once), as the capture reader takes it.
// Reference from the same run: memcpy of the same bytes into the same eight buffers.
// Goal: well past the reader path's 1 GB/s, so the simulator never sets the pace.
// Also the generator itself: filling every microframe, as the benchmarks' pre-built streams
// are made, and paced on the board's clock at a light and a heavy bus load (the simulator's
// time moves only when it waits), each against memcpy of the bytes it made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/sim_host.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t kTransfer = 256 * 1024;
constexpr size_t kSlots = 8;
constexpr size_t kReplayBytes = 64u << 20;

std::shared_ptr<const std::vector<uint8_t>> replay_bytes() {
  static const auto bytes = [] {
    zub::traffic::TrafficOptions options;
    options.seed = 2024;
    zub::traffic::TrafficGenerator generator(options);
    auto out = std::make_shared<std::vector<uint8_t>>();
    generator.generate(*out, kReplayBytes);
    return std::shared_ptr<const std::vector<uint8_t>>(std::move(out));
  }();
  return bytes;
}

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTotalBytes = 2ull << 30;

// The board with capture enabled and eight reads queued on its stream, as the capture
// reader keeps them.
struct CaptureStream {
  std::unique_ptr<zub::platform::UsbDevice> device;
  std::unique_ptr<zub::platform::BulkQueue> queue;
};

CaptureStream open_capture_stream(zub::sim::SimHost& host) {
  CaptureStream stream;
  stream.device = host.open(host.enumerate().at(0));
  const std::vector<uint8_t> enable{0x08, 0xE2, 0x09, 0x11};
  stream.device->control_out(0x7C, 0, 0, enable, 1500ms);
  stream.queue = stream.device->open_bulk(0x81);
  for (size_t slot = 0; slot < kSlots; ++slot) stream.queue->submit(slot, kTransfer);
  return stream;
}

// Seconds to take kTotalBytes from the simulated board.
double sim_seconds() {
  zub::sim::SimConfig config = zub::sim::default_sim_config();
  config.boards[0].logic = zub::sim::LogicKind::Capture;
  config.boards[0].stream.max_rate = true;
  config.boards[0].stream.random_cuts = false;
  zub::sim::SimHost host(config, {});
  host.set_stream_replay_for_test("ZUB0001", replay_bytes());
  CaptureStream stream = open_capture_stream(host);
  zub::platform::BulkQueue* queue = stream.queue.get();
  uint64_t bytes = 0;
  uint8_t sink = 0;
  const auto start = Clock::now();
  while (bytes < kTotalBytes) {
    auto completion = queue->next_completion(100ms);
    if (!completion) return 0;
    bytes += completion->result.length;
    sink ^= completion->data.empty() ? 0 : completion->data.back();
    queue->submit(completion->slot, kTransfer);
  }
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds to memcpy the same bytes into eight buffers of one transfer each.
double memcpy_seconds() {
  const auto source = replay_bytes();
  std::vector<std::vector<uint8_t>> buffers(kSlots, std::vector<uint8_t>(kTransfer));
  size_t at = 0;
  const auto start = Clock::now();
  for (uint64_t done = 0, slot = 0; done < kTotalBytes; done += kTransfer, slot = (slot + 1) % kSlots) {
    if (at + kTransfer > source->size()) at = 0;
    std::memcpy(buffers[slot].data(), source->data() + at, kTransfer);
    benchmark::DoNotOptimize(buffers[slot].data());
    at += kTransfer;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SimStreamMaxReplay(benchmark::State& state) {
  replay_bytes();
  double sim = 0;
  double plain = 0;
  for (auto _ : state) {
    sim += sim_seconds();
    plain += memcpy_seconds();
  }
  if (sim == 0) {
    state.SkipWithError("the stream stopped");
    return;
  }
  const double total = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations());
  state.counters["sim_GBps"] = total / sim / 1e9;
  state.counters["memcpy_GBps"] = total / plain / 1e9;
  state.counters["ratio_to_memcpy"] = plain / sim;
}
BENCHMARK(BM_SimStreamMaxReplay)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds to memcpy `bytes` bytes of `source` in transfer-sized pieces into one buffer.
double memcpy_seconds(const std::vector<uint8_t>& source, uint64_t bytes) {
  std::vector<uint8_t> buffer(kTransfer);
  const auto start = Clock::now();
  for (uint64_t done = 0, at = 0; done < bytes; done += kTransfer) {
    if (at + kTransfer > source.size()) at = 0;
    std::memcpy(buffer.data(), source.data() + at, kTransfer);
    benchmark::DoNotOptimize(buffer.data());
    at += kTransfer;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr uint64_t kGeneratedBytes = 256u << 20;

void BM_TrafficGeneratorFullMicroframes(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    zub::traffic::TrafficOptions options;
    options.seed = 2024;
    zub::traffic::TrafficGenerator generator(options);
    std::vector<uint8_t> out;
    out.reserve(kGeneratedBytes + (1u << 20));
    const auto start = Clock::now();
    generator.generate(out, kGeneratedBytes);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(out.data());
  }
  const double total = static_cast<double>(kGeneratedBytes) * static_cast<double>(state.iterations());
  state.counters["GBps"] = total / seconds / 1e9;
  state.counters["ratio_to_memcpy"] = memcpy_seconds(*replay_bytes(), kGeneratedBytes) *
                                      static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_TrafficGeneratorFullMicroframes)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generated stream at `rate` MB/s through the bulk IN queue, on a clock that moves only
// when the simulator waits: what it costs the host to make the board's traffic, and the rate
// it keeps on the board's clock.
void BM_SimStreamGenerated(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const uint64_t bytes_wanted = static_cast<uint64_t>(rate * 1e6) * 4;  // 4 s of board time
  double seconds = 0;
  double board_seconds = 0;
  uint64_t total = 0;
  std::vector<uint8_t> kept;
  for (auto _ : state) {
    auto clock = std::make_shared<Clock::time_point>();
    zub::sim::SimOptions options;
    options.now = [clock] { return *clock; };
    options.sleep = [clock](std::chrono::milliseconds d) { *clock += d; };
    zub::sim::SimConfig config = zub::sim::default_sim_config();
    config.boards[0].logic = zub::sim::LogicKind::Capture;
    config.boards[0].stream.rate_mbps = rate;
    zub::sim::SimHost host(config, options);
    CaptureStream stream = open_capture_stream(host);
    zub::platform::BulkQueue* queue = stream.queue.get();
    uint64_t bytes = 0;
    kept.clear();
    const auto start = Clock::now();
    while (bytes < bytes_wanted) {
      auto completion = queue->next_completion(1s);
      if (!completion) break;
      bytes += completion->result.length;
      if (kept.size() < (64u << 20)) kept.insert(kept.end(), completion->data.begin(), completion->data.end());
      queue->submit(completion->slot, kTransfer);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    board_seconds += std::chrono::duration<double>(clock->time_since_epoch()).count();
    total += bytes;
  }
  if (total == 0 || kept.size() < kTransfer) {
    state.SkipWithError("the stream stopped");
    return;
  }
  state.counters["GBps"] = static_cast<double>(total) / seconds / 1e9;
  state.counters["ratio_to_memcpy"] = memcpy_seconds(kept, total) / seconds;
  // The rate on the board's clock: idle bus time makes no bytes.
  state.counters["board_MBps"] = static_cast<double>(total) / board_seconds / 1e6;
}
BENCHMARK(BM_SimStreamGenerated)->Arg(1)->Arg(40)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
