// Live records query over a full 512 MiB ring of generated traffic (payloads kept, as the
// capture reader keeps them): 500 and 100,000 records, selection from a snapshot of the ring
// plus the reply's JSON, with a software filter that matches about one record in ten. The
// replies are written into the buffers the service keeps: the first query maps its memory, as
// the service's first large reply does, and the later ones reuse it; the first query of the
// process (first_in_process_ms), the first of the reported run and the slowest are shown too.
// Reference from the same run: the same selected records rendered alone (append_record_json
// into one string, no ring, no filter), the cost no query can avoid; and the same into a
// string kept across rounds (render_warm_ms), which leaves out fresh output memory.
// Goals: 500 records within 2 ms; 100,000 within 100 ms.
// Also the ring's push while that filtered 100,000-record query runs in a loop on another
// thread (how long the query keeps the capture reader from the ring), beside the same pushes
// with no query running. Goal: the longest push under 1 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/core_error.hpp"
#include "config/capture_config.hpp"
#include "filter/filter.hpp"
#include "platform/text_buffer_pool.hpp"
#include "proto/batch_memory.hpp"
#include "proto/record_batch.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/live_ring.hpp"
#include "store/records_query.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

using zub::config::CaptureConfig;
using zub::store::LiveRing;
using zub::store::RecordsQuery;
using zub::store::RecordsSelection;
using zub::store::RingEntry;
using zub::store::RingStatus;

constexpr uint64_t kCapacity = 536'870'912;  // the largest live_buffer_bytes
constexpr size_t kChunk = 256 * 1024;        // one bulk transfer

struct Setup {
  std::unique_ptr<LiveRing> ring;
  std::string filter;  // the candidate closest to one match in ten
  double filter_share = 0;
};

// The service's reply memory: kept between replies, mapped by the first.
zub::platform::TextBufferPool& reply_buffers() {
  static zub::platform::TextBufferPool pool(zub::store::kKeptReplyBuffers, zub::store::kKeptReplyBytesMax);
  return pool;
}

// Fills the ring from the generator until it evicts, then picks the filter.
const Setup& setup() {
  static const Setup state = [] {
    Setup out;
    out.ring = std::make_unique<LiveRing>(kCapacity);
    zub::traffic::TrafficOptions options;
    options.seed = 2024;
    zub::traffic::TrafficGenerator generator(options);
    zub::proto::RecordParser parser(zub::proto::ParserOptions{true, false, true});
    zub::traffic::Bytes stream;
    // Batches carved from chunks of their own, as the capture reader makes them.
    const auto memory = zub::proto::BatchMemory::create();
    size_t last_count = 0;
    while (out.ring->ring_status().evicted == 0) {
      stream.clear();
      generator.generate(stream, kChunk);
      zub::proto::RecordBatch batch(last_count + last_count / 8, stream.size(), memory);
      parser.parse(std::span<const uint8_t>(stream.data(), stream.size()), batch);
      last_count = batch.size();
      out.ring->push_batch(std::move(batch));
    }
    // Fields of generated traffic; the one whose share is nearest a tenth is used.
    const std::vector<std::string> candidates = {"type == OUT", "type == PING", "resp == NYET",
                                                 "addr == 5 && resp == NAK", "ep == 3 && resp == NAK",
                                                 "ep == 2 && resp == NAK || resp == NYET"};
    double best = 2;
    for (const std::string& text : candidates) {
      std::optional<zub::filter::CompiledFilter> compiled;
      try {
        compiled = zub::filter::compile_filter(text);
      } catch (const zub::base::CoreError&) {
        continue;
      }
      const double share = out.ring->with_entries([&](const std::deque<RingEntry>& entries, const RingStatus&) {
        uint64_t matched = 0;
        for (const RingEntry& entry : entries) matched += zub::filter::eval_filter(*compiled, *entry.record) ? 1 : 0;
        return static_cast<double>(matched) / static_cast<double>(entries.size());
      });
      if (std::getenv("ZUB_BENCH_SHARES")) std::fprintf(stderr, "%s: %.4f\n", text.c_str(), share);
      if (std::abs(share - 0.1) < std::abs(best - 0.1)) {
        best = share;
        out.filter = text;
      }
    }
    out.filter_share = best;
    return out;
  }();
  return state;
}

// Milliseconds to render the selection's records alone. With `reuse`, into one string kept
// across rounds, so its memory is already mapped and large enough: what is left is the
// writer's own work and the reads of the records.
double rendering_only_ms(const RecordsSelection& selection, bool reuse) {
  std::vector<const zub::proto::CaptureRecord*> records;
  for (const RecordsSelection::Entry& entry : selection.entries) records.push_back(entry.record);
  std::string kept;
  const auto render = [&](std::string& out) {
    for (size_t i = 0; i < records.size(); ++i) zub::proto::append_record_json(out, *records[i], 256, i);
    benchmark::DoNotOptimize(out.data());
  };
  if (reuse) render(kept);
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    if (reuse) {
      kept.clear();
      render(kept);
    } else {
      std::string out;
      render(out);
    }
    ++rounds;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void run_query(benchmark::State& state, const RecordsQuery& query) {
  const Setup& s = setup();
  const CaptureConfig config;
  const RecordsSelection reference = zub::store::select_records(*s.ring, config, query);
  const double reference_ms = rendering_only_ms(reference, false);
  const double warm_ms = rendering_only_ms(reference, true);
  double total_ms = 0;
  double select_ms = 0;  // the snapshot and the selection from it, filter compile included
  size_t bytes = 0;
  uint64_t returned = 0;
  double first_ms = 0;
  double slowest_ms = 0;
  // The benchmark library calls this more than once; the reply memory is mapped in the first.
  static std::map<std::string, double> first_in_process_ms;
  const std::string key = query.filter.value_or("") + (query.tail ? " tail " : " head ") +
                          std::to_string(query.limit.value_or(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const RecordsSelection selection = zub::store::select_records(*s.ring, config, query);
    select_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::string reply = reply_buffers().take();
    zub::store::write_records_reply(reply, selection);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total_ms += ms;
    if (first_ms == 0) first_ms = ms;
    first_in_process_ms.emplace(key, ms);
    slowest_ms = std::max(slowest_ms, ms);
    benchmark::DoNotOptimize(reply.data());
    bytes = reply.size();
    returned = selection.entries.size();
    reply_buffers().give_back(std::move(reply));
  }
  const double query_ms = total_ms / static_cast<double>(state.iterations());
  const RingStatus ring = s.ring->ring_status();
  state.SetLabel(query.filter ? "filter `" + *query.filter + "`" : "no filter");
  state.counters["query_ms"] = query_ms;
  state.counters["first_query_ms"] = first_ms;
  state.counters["first_in_process_ms"] = first_in_process_ms[key];
  state.counters["slowest_query_ms"] = slowest_ms;
  state.counters["select_ms"] = select_ms / static_cast<double>(state.iterations());
  state.counters["render_only_ms"] = reference_ms;
  state.counters["ratio_to_render_only"] = query_ms / reference_ms;
  state.counters["render_warm_ms"] = warm_ms;
  state.counters["returned"] = static_cast<double>(returned);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["reply_room_MB"] = static_cast<double>(reference.entries_text_bound) / 1e6;
  state.counters["ring_records"] = static_cast<double>(ring.count);
  if (query.filter == s.filter) state.counters["filter_share"] = s.filter_share;
}

void BM_Query500Filtered(benchmark::State& state) {
  RecordsQuery query;
  query.filter = setup().filter;
  run_query(state, query);
}

void BM_Query500TailFiltered(benchmark::State& state) {
  RecordsQuery query;
  query.tail = true;
  query.filter = setup().filter;
  run_query(state, query);
}

void BM_Query500Tail(benchmark::State& state) {
  RecordsQuery query;
  query.tail = true;
  run_query(state, query);
}

void BM_Query100kFiltered(benchmark::State& state) {
  RecordsQuery query;
  query.limit = 100'000;
  query.filter = setup().filter;
  run_query(state, query);
}

void BM_Query100kTailFiltered(benchmark::State& state) {
  RecordsQuery query;
  query.limit = 100'000;
  query.tail = true;
  query.filter = setup().filter;
  run_query(state, query);
}

// The same size with records that carry no payload (PING transactions), for comparison.
void BM_Query100kNoPayload(benchmark::State& state) {
  RecordsQuery query;
  query.limit = 100'000;
  query.filter = "type == PING";
  run_query(state, query);
}

// Microseconds of each push of fresh transfers into the full ring, parsed between pushes as
// the capture reader does; while `beside` is set, `query` runs in a loop on another thread.
struct PushTimes {
  std::vector<double> micros;
  uint64_t queries = 0;
};

PushTimes time_pushes(LiveRing& ring, const std::optional<RecordsQuery>& beside, size_t pushes) {
  zub::traffic::TrafficOptions options;
  options.seed = 77;
  zub::traffic::TrafficGenerator generator(options);
  zub::proto::RecordParser parser(zub::proto::ParserOptions{true, false, true});
  const auto memory = zub::proto::BatchMemory::create();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> queries{0};
  std::thread querier;
  if (beside) {
    querier = std::thread([&] {
      const CaptureConfig config;
      std::string reply;
      while (!stop.load()) {
        const RecordsSelection selection = zub::store::select_records(ring, config, *beside);
        reply.clear();
        zub::store::write_records_reply(reply, selection);
        benchmark::DoNotOptimize(reply.data());
        queries.fetch_add(1);
      }
    });
    // The first query is under way before the pushes start.
    while (queries.load() == 0 && ring.ring_status().count == 0) std::this_thread::yield();
  }
  PushTimes out;
  zub::traffic::Bytes stream;
  size_t last_count = 0;
  for (size_t i = 0; i < pushes; ++i) {
    stream.clear();
    generator.next_chunk(stream, kChunk);
    zub::proto::RecordBatch batch(last_count + last_count / 8, stream.size(), memory);
    parser.parse(std::span<const uint8_t>(stream.data(), stream.size()), batch);
    last_count = batch.size();
    const auto start = std::chrono::steady_clock::now();
    ring.push_batch(std::move(batch));
    out.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  stop.store(true);
  if (querier.joinable()) querier.join();
  out.queries = queries.load();
  std::sort(out.micros.begin(), out.micros.end());
  return out;
}

void BM_RingPushBesideQuery100kFiltered(benchmark::State& state) {
  const Setup& s = setup();
  RecordsQuery query;
  query.limit = 100'000;
  query.filter = s.filter;
  constexpr size_t kPushes = 2000;
  PushTimes alone;
  PushTimes beside;
  for (auto _ : state) {
    alone = time_pushes(*s.ring, std::nullopt, kPushes);
    beside = time_pushes(*s.ring, query, kPushes);
  }
  auto p999 = [](const std::vector<double>& sorted) { return sorted[sorted.size() * 999 / 1000]; };
  state.SetLabel("filter `" + s.filter + "`");
  state.counters["pushes"] = static_cast<double>(kPushes);
  state.counters["queries_beside"] = static_cast<double>(beside.queries);
  state.counters["push_p999_us"] = p999(beside.micros);
  state.counters["push_peak_us"] = beside.micros.back();
  state.counters["push_median_us"] = beside.micros[beside.micros.size() / 2];
  state.counters["alone_p999_us"] = p999(alone.micros);
  state.counters["alone_peak_us"] = alone.micros.back();
}

}  // namespace

BENCHMARK(BM_Query500Filtered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query500TailFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query500Tail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query100kFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query100kTailFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query100kNoPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RingPushBesideQuery100kFiltered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
