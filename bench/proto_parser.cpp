// Record parser throughput on generated traffic, against memcpy of the same bytes.
// Workloads: a 256 MiB realistic high-speed mix fed in 256 KiB chunks (payloads dropped or
// kept), and worst cases of small records (NAK storm, SOF-only groups, 8-byte unknown records).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "proto/record_parser.hpp"
#include "traffic/traffic_generator.hpp"

// Every heap allocation of the program is counted, so the benchmark shows what records cost.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that across them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zub::proto::CaptureRecord;
using zub::proto::ParserOptions;
using zub::proto::RecordParser;
using zub::traffic::Bytes;
using zub::traffic::TrafficGenerator;
using zub::traffic::TrafficOptions;

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMixBytes = 256 * 1024 * 1024;
constexpr size_t kSmallBytes = 64 * 1024 * 1024;

const Bytes& realistic_mix() {
  static const Bytes stream = [] {
    TrafficOptions options;
    options.seed = 2024;
    TrafficGenerator generator(options);
    Bytes out;
    out.reserve(kMixBytes + (1 << 20));
    generator.generate(out, kMixBytes);
    out.resize(kMixBytes);
    return out;
  }();
  return stream;
}

Bytes generated(TrafficOptions options, size_t bytes) {
  TrafficGenerator generator(options);
  Bytes out;
  out.reserve(bytes + (1 << 20));
  generator.generate(out, bytes);
  out.resize(bytes / 4 * 4);
  return out;
}

const Bytes& nak_storm() {
  static const Bytes stream = [] {
    TrafficOptions o;
    o.seed = 7;
    o.weight_in_data = o.weight_out = o.weight_control = o.weight_stall = o.weight_one_group = o.weight_idle = 0;
    o.weight_in_nak = 1;
    return generated(o, kSmallBytes);
  }();
  return stream;
}

const Bytes& sof_only() {
  static const Bytes stream = [] {
    // One SOF group after another: the clock barely advances between them.
    Bytes out;
    out.reserve(kSmallBytes);
    const uint8_t sof[24] = {0xA0, 0x08, 0x00, 0x05, 0x00, 0x00, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x02,
                             0x15, 0x10, 0x00, 0x00, 0x03, 0x00, 0xA5, 0x01, 0x02, 0x00, 0x00, 0x00};
    while (out.size() + sizeof sof <= kSmallBytes) out.insert(out.end(), sof, sof + sizeof sof);
    return out;
  }();
  return stream;
}

const Bytes& unknown_8() {
  static const Bytes stream = [] {
    Bytes out(kSmallBytes, 0);
    for (size_t i = 0; i < out.size(); i += 8) out[i] = 0x42;
    return out;
  }();
  return stream;
}

// memcpy of the same buffer in the same chunks, in bytes per second; measured once.
double memcpy_rate(const Bytes& stream) {
  std::vector<uint8_t> dest(kChunk);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      size_t n = std::min(kChunk, stream.size() - at);
      std::memcpy(dest.data(), stream.data() + at, n);
      benchmark::DoNotOptimize(dest.data());
      benchmark::ClobberMemory();
    }
    ++rounds;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(stream.size()) * rounds / seconds;
}

void BM_Memcpy(benchmark::State& state) {
  const Bytes& stream = realistic_mix();
  std::vector<uint8_t> dest(kChunk);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      std::memcpy(dest.data(), stream.data() + at, std::min(kChunk, stream.size() - at));
      benchmark::DoNotOptimize(dest.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void run_parse(benchmark::State& state, const Bytes& stream, ParserOptions options) {
  double reference = memcpy_rate(stream);
  std::vector<CaptureRecord> out;
  out.reserve(16384);
  uint64_t records = 0;
  uint64_t allocations_before = g_allocations.load();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    RecordParser parser(options);
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      size_t n = std::min(kChunk, stream.size() - at);
      parser.parse(std::span<const uint8_t>(stream.data() + at, n), out);
      records += out.size();
      // The caller hands the records on; here they are released, as the ring would.
      out.clear();
    }
    parser.finish(out);
    records += out.size();
    out.clear();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t allocations = g_allocations.load() - allocations_before;
  state.counters["allocs_per_record"] = static_cast<double>(allocations) / static_cast<double>(records);
  double rate = static_cast<double>(stream.size()) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["parse_GBps"] = rate / 1e9;
  state.counters["memcpy_GBps"] = reference / 1e9;
  // Parse speed as a fraction of memcpy's over the same bytes and chunks.
  state.counters["ratio_to_memcpy"] = rate / reference;
}

void BM_ParseMix(benchmark::State& state) {
  ParserOptions options;
  options.keep_payload = state.range(0) != 0;
  run_parse(state, realistic_mix(), options);
}

void BM_ParseNakStorm(benchmark::State& state) { run_parse(state, nak_storm(), {}); }
void BM_ParseSofOnly(benchmark::State& state) { run_parse(state, sof_only(), {}); }
void BM_ParseUnknown8(benchmark::State& state) { run_parse(state, unknown_8(), {}); }

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMix)->ArgName("keep_payload")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNakStorm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSofOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseUnknown8)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
