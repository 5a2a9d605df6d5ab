// Export of a cache filled by the traffic generator: JSON lines of payload-free traffic
// (records/s), JSON lines of 512-byte IN data at max_data 256 (output MB/s) and raw export
// (GB/s), each against a plain 256 KiB read/write copy of the same segment files measured in
// the same run. Then the service's JSON-lines export of a cache folder of about 73 MB of
// high-speed traffic (max_data 1024, as `zubra3-cli export` runs it) beside the library's own
// parse-and-render loop over the same bytes in memory, writing 1 MiB blocks: what the export
// costs beyond the work it cannot avoid. ZUB_BENCH_DIR picks the disk (/tmp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>   // open
#include <unistd.h>  // read, write

#include <benchmark/benchmark.h>

#include "json/stream_writer.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/cache_writer.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "support/bench_files.hpp"
#include "support/export_traffic.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

namespace fs = std::filesystem;
using zub::config::CacheConfig;
using zub::config::CaptureConfig;
using zub::store::ExportFormat;
using zub::store::ExportRequest;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kCacheBytes = 512 * kMiB;
constexpr size_t kChunkBytes = 256 * 1024;

fs::path bench_root() { return zub::bench::bench_root("export"); }

enum class Traffic { NoPayload, Data512 };

std::shared_ptr<zub::store::Cache> filled_cache(const fs::path& dir, Traffic kind) {
  fs::remove_all(dir);
  auto cache = zub::store::open_cache(dir, CacheConfig{});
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
    zub::store::handle_batch(*cache, chunk);
  }
  return cache;
}

// Seconds for a plain copy of every segment file into `out`, the floor of any export.
double plain_copy_seconds(const zub::store::Cache& cache, const fs::path& out) {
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

Run run_export(const zub::store::Cache& cache, ExportRequest request, ExportFormat format) {
  const auto start = Clock::now();
  const nlohmann::json reply = zub::store::export_cache(cache, CaptureConfig{}, request, format);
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

// The library's loop: parse the bytes in 256 KiB pieces, render each record with its line
// number, write the lines out 1 MiB at a time. Returns its seconds.
double library_loop_seconds(const std::vector<uint8_t>& stream, const fs::path& out, size_t max_data) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kBlock = 1024 * 1024;
  const auto start = Clock::now();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  zub::proto::RecordParser parser(zub::proto::ParserOptions{true, false, true});
  std::vector<zub::proto::CaptureRecord> records;
  std::string text;
  text.reserve(kBlock + 64 * 1024);
  uint64_t seq = 0;
  const auto render = [&] {
    zub::json::StreamWriter writer(text);
    for (const zub::proto::CaptureRecord& record : records) {
      zub::proto::write_record_json(writer, record, max_data, ++seq);
      text.push_back('\n');
      if (text.size() >= kBlock) {
        zub::bench::write_whole(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        text.clear();
      }
    }
  };
  for (size_t at = 0; at < stream.size(); at += kPiece) {
    records.clear();
    parser.parse(std::span<const uint8_t>(stream.data() + at, std::min(kPiece, stream.size() - at)), records);
    render();
  }
  records.clear();
  parser.finish(records);
  render();
  zub::bench::write_whole(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::vector<uint8_t> x(kChunkBytes);
  std::vector<uint8_t> y(kChunkBytes);
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  while (same) {
    const ssize_t na = ::read(fa, x.data(), x.size());
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(fb, y.data() + nb, static_cast<size_t>(na - nb));
      if (n <= 0) break;
      nb += n;
    }
    if (na < 0 || na != nb || std::memcmp(x.data(), y.data(), static_cast<size_t>(na)) != 0) same = false;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// The service's export operation over a cache folder of the export traffic against the
// library's loop over the same bytes, alternating which goes first; both write fresh files.
void BM_ExportServicePassVsLibraryLoop(benchmark::State& state) {
  const fs::path root = bench_root();
  fs::remove_all(root);
  std::vector<uint8_t> stream;
  {
    auto writer_cache = zub::store::open_cache(root / "cache", CacheConfig{});
    zub::bench::generate_export_traffic(zub::bench::kExportMicroframes, kChunkBytes,
                                        [&](std::span<const uint8_t> piece) {
                                          stream.insert(stream.end(), piece.begin(), piece.end());
                                          zub::store::handle_batch(*writer_cache, piece);
                                        });
  }
  // As the service finds the folder when it starts.
  auto cache = zub::store::open_cache(root / "cache", CacheConfig{});
  constexpr size_t kMaxData = 1024;
  ExportRequest request;
  request.format = "jsonl";
  request.include_events = true;
  request.max_data = kMaxData;
  const fs::path service_out = root / "service.jsonl";
  const fs::path library_out = root / "library.jsonl";
  request.dest = service_out.string();
  double service_seconds = 0;
  double library_seconds = 0;
  std::vector<double> ratios;
  uint64_t bytes = 0;
  uint64_t records = 0;
  int round = 0;
  for (auto _ : state) {
    fs::remove(service_out);
    fs::remove(library_out);
    double service = 0;
    double library = 0;
    if (round++ % 2 == 0) {
      const Run run = run_export(*cache, request, ExportFormat::JsonLines);
      service = run.seconds;
      bytes = run.bytes;
      records = run.records;
      library = library_loop_seconds(stream, library_out, kMaxData);
    } else {
      library = library_loop_seconds(stream, library_out, kMaxData);
      const Run run = run_export(*cache, request, ExportFormat::JsonLines);
      service = run.seconds;
      bytes = run.bytes;
      records = run.records;
    }
    service_seconds += service;
    library_seconds += library;
    ratios.push_back(service / library);
    state.SetIterationTime(service);
  }
  // The two must have written the same lines.
  if (!same_file(service_out, library_out)) std::abort();
  cache.reset();
  fs::remove_all(root);
  const double n = static_cast<double>(state.iterations());
  state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
  state.counters["records"] = static_cast<double>(records);
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["service_s"] = service_seconds / n;
  state.counters["library_loop_s"] = library_seconds / n;
  state.counters["ratio_service_to_library"] = service_seconds / library_seconds;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

BENCHMARK(BM_ExportJsonlNoPayload)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportJsonlPayload512MaxData256)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportRaw)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportServicePassVsLibraryLoop)->Iterations(6)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
