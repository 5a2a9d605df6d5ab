// Export of a cache filled by the traffic generator: JSON lines of payload-free traffic
// (records/s), JSON lines of 512-byte IN data at max_data 256 (output MB/s) and raw export
// (GB/s), each against a plain 256 KiB read/write copy of the same segment files measured in
// the same run. ZUB_BENCH_DIR picks the disk (/tmp).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>   // open
#include <unistd.h>  // read, write

#include <benchmark/benchmark.h>

#include "support/bench_files.hpp"
#include "capture/cache_writer.hpp"
#include "capture/export.hpp"
#include "capture/segment_cache.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

namespace fs = std::filesystem;
using zub::capture::CacheConfig;
using zub::capture::CaptureConfig;
using zub::capture::ExportFormat;
using zub::capture::ExportRequest;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCacheBytes = 512 * kMiB;
constexpr size_t kChunkBytes = 256 * 1024;

fs::path bench_root() { return zub::bench::bench_root("export"); }

enum class Traffic { NoPayload, Data512 };

std::shared_ptr<zub::capture::Cache> filled_cache(const fs::path& dir, Traffic kind) {
  fs::remove_all(dir);
  auto cache = zub::capture::open_cache(dir, CacheConfig{});
  zub::traffic::TrafficOptions options;
  options.seed = 42;
  if (kind == Traffic::NoPayload) {
    options.weight_in_data = 0;
    options.weight_out = 0;
    options.weight_control = 0;
    options.weight_one_group = 0;
  } else {
    options.weight_in_nak = 0;
    options.weight_in_data = 100;
    options.weight_out = 0;
    options.weight_control = 0;
    options.weight_one_group = 0;
    options.weight_stall = 0;
  }
  zub::traffic::TrafficGenerator generator(options);
  zub::traffic::Bytes chunk;
  while (cache->cache_status().bytes < kCacheBytes) {
    chunk.clear();
    generator.next_chunk(chunk, kChunkBytes);
    zub::capture::handle_batch(*cache, chunk);
  }
  return cache;
}

// Seconds for a plain copy of every segment file into `out`, the floor of any export.
double plain_copy_seconds(const zub::capture::Cache& cache, const fs::path& out) {
  std::vector<uint8_t> block(kChunkBytes);
  const auto start = Clock::now();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (const fs::path& path : cache.segment_paths()) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) std::abort();
    for (ssize_t n; (n = ::read(in, block.data(), block.size())) > 0;) {
      if (::write(fd, block.data(), static_cast<size_t>(n)) != n) std::abort();
    }
    ::close(in);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
  double seconds = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;
};

Run run_export(const zub::capture::Cache& cache, ExportRequest request, ExportFormat format) {
  const auto start = Clock::now();
  const nlohmann::json reply = zub::capture::export_cache(cache, CaptureConfig{}, request, format);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.records = reply["records"].is_null() ? 0 : reply["records"].get<uint64_t>();
  run.bytes = reply["bytes"].get<uint64_t>();
  return run;
}

void bench_export(benchmark::State& state, Traffic traffic, ExportFormat format) {
  const fs::path root = bench_root();
  auto cache = filled_cache(root / "cache", traffic);
  const fs::path out = root / "out";
  ExportRequest request;
  request.format = format == ExportFormat::Raw ? "raw" : "jsonl";
  request.include_events = true;
  request.dest = out.string();
  Run total;
  double plain_seconds = 0;
  for (auto _ : state) {
    const Run run = run_export(*cache, request, format);
    total.seconds += run.seconds;
    total.records += run.records;
    total.bytes += run.bytes;
    state.PauseTiming();
    plain_seconds += plain_copy_seconds(*cache, out);
    state.ResumeTiming();
  }
  const double input = static_cast<double>(cache->cache_status().bytes) * static_cast<double>(state.iterations());
  cache.reset();
  fs::remove_all(root);
  state.counters["export_s"] = total.seconds / static_cast<double>(state.iterations());
  state.counters["plain_copy_GBps"] = input / plain_seconds / 1e9;
  state.counters["ratio_to_plain_copy"] = plain_seconds / total.seconds;
  if (format == ExportFormat::Raw) {
    // Goal: at least 1 GB/s.
    state.counters["raw_GBps"] = static_cast<double>(total.bytes) / total.seconds / 1e9;
  } else {
    // Goals: at least 1 M records/s without payload; at least 300 MB/s of output with payloads.
    state.counters["M_records_per_s"] = static_cast<double>(total.records) / total.seconds / 1e6;
    state.counters["output_MBps"] = static_cast<double>(total.bytes) / total.seconds / 1e6;
  }
}

void BM_ExportJsonlNoPayload(benchmark::State& state) { bench_export(state, Traffic::NoPayload, ExportFormat::JsonLines); }
void BM_ExportJsonlPayload512MaxData256(benchmark::State& state) {
  bench_export(state, Traffic::Data512, ExportFormat::JsonLines);
}
void BM_ExportRaw(benchmark::State& state) { bench_export(state, Traffic::Data512, ExportFormat::Raw); }

BENCHMARK(BM_ExportJsonlNoPayload)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJsonlPayload512MaxData256)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
