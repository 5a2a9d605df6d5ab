// Record JSON view throughput through the streaming writer at max_data 32, against memcpy of
// the produced text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "json/stream_writer.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

using zub::proto::CaptureRecord;

// Passed as max_data to both the streaming writer and the sample rendering, so the timed text and
// the copied reference match.
constexpr size_t kMaxData = 32;
constexpr size_t kStreamBytes = 32 * 1024 * 1024;
// Records written into one text before it is handed on and cleared (about a reply's worth).
constexpr size_t kBatch = 500;

// Generated and parsed once, on first call, then shared by every run; finish adds whatever the
// parser still holds at the end of the stream.
const std::vector<CaptureRecord>& records() {
  static const std::vector<CaptureRecord> parsed = [] {
    zub::traffic::TrafficOptions options;
    options.seed = 77;
    zub::traffic::TrafficGenerator generator(options);
    zub::traffic::Bytes stream;
    generator.generate(stream, kStreamBytes);
    zub::proto::RecordParser parser({.keep_payload = true, .require_sync = false, .synced = true});
    std::vector<CaptureRecord> out = parser.parse(stream);
    parser.finish(out);
    return out;
  }();
  return parsed;
}

// Copies the text for at least 200 ms and returns bytes per second; for example, 1 MB copied 4000
// times in 0.2 s gives 20e9.
double memcpy_rate(const std::string& text) {
  std::string dest(text.size(), '\0');
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    std::memcpy(dest.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
    ++rounds;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(text.size()) * rounds / seconds;
}

// Each iteration writes every record through a fresh writer onto one string. The string is counted
// and cleared every kBatch records, so it stays about one batch long.
void BM_RecordJsonView(benchmark::State& state) {
  const std::vector<CaptureRecord>& all = records();
  std::string text;
  text.reserve(1 << 20);
  uint64_t bytes = 0;
  // Timed by hand across all iterations; this time, not the library's, feeds the counters below.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < all.size(); ++i) {
      zub::json::StreamWriter writer(text);
      zub::proto::write_record_json(writer, all[i], kMaxData, i);
      text.push_back('\n');
      if ((i + 1) % kBatch == 0) {
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
        text.clear();
      }
    }
    // Counts the records left after the last full batch, so every byte written is counted.
    bytes += text.size();
    text.clear();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string sample;
  // Renders the first batch only, so the memcpy reference copies a text of the size the loop hands
  // on.
  for (size_t i = 0; i < kBatch && i < all.size(); ++i) zub::proto::append_record_json(sample, all[i], kMaxData, i);
  double reference = memcpy_rate(sample);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  double rate = static_cast<double>(bytes) / seconds;
  state.counters["Mrecords_per_s"] = static_cast<double>(state.iterations() * all.size()) / seconds / 1e6;
  state.counters["text_GBps"] = rate / 1e9;
  state.counters["memcpy_GBps"] = reference / 1e9;
  // Writing speed of the text as a fraction of copying the same text.
  state.counters["ratio_to_memcpy"] = rate / reference;
}

}  // namespace

BENCHMARK(BM_RecordJsonView)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
