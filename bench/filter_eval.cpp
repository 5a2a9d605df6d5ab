// Software filter evaluation over a million generated transactions, for the filters users
// typically type; the reference is the same test written directly in C++ over the same
// records. Evaluation runs under the live ring's lock, so its cost stalls the capture reader.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "filter/filter.hpp"
#include "proto/names.hpp"
#include "proto/record_parser.hpp"
#include "traffic/traffic_generator.hpp"

namespace {

using zub::proto::CaptureRecord;
using zub::proto::Transaction;
using zub::proto::TransactionPacket;

constexpr size_t kTransactions = 1'000'000;

// The first million transactions of the generator's realistic high-speed mix (IN polls
// answered with NAK, bulk IN and OUT data, control transfers, stalls) with a fixed seed,
// parsed as the capture reader parses them and kept as the live ring keeps them.
const std::vector<CaptureRecord>& transactions() {
  static const std::vector<CaptureRecord> all = [] {
    zub::traffic::TrafficOptions options;
    options.seed = 20261215;
    zub::traffic::TrafficGenerator generator(options);
    zub::proto::RecordParser parser;
    std::vector<CaptureRecord> out;
    out.reserve(kTransactions);
    zub::traffic::Bytes chunk;
    std::vector<CaptureRecord> records;
    while (out.size() < kTransactions) {
      chunk.clear();
      generator.generate(chunk, 4 << 20);
      records.clear();
      parser.parse(chunk, records);
      for (CaptureRecord& record : records) {
        if (record.is_transaction() && out.size() < kTransactions) out.push_back(std::move(record));
      }
    }
    return out;
  }();
  return all;
}

// The same transactions without their records' variant and raw bytes, densely packed: what
// the evaluation itself costs once memory traffic is out of the way.
const std::vector<Transaction>& dense_transactions() {
  static const std::vector<Transaction> all = [] {
    std::vector<Transaction> out;
    out.reserve(kTransactions);
    for (const CaptureRecord& record : transactions()) out.push_back(record.transaction());
    return out;
  }();
  return all;
}

enum class Layout { Records, Dense };

template <typename Test>
void run(benchmark::State& state, Layout layout, Test test) {
  size_t matches = 0;
  if (layout == Layout::Records) {
    const std::vector<CaptureRecord>& all = transactions();
    for (auto _ : state) {
      for (const CaptureRecord& record : all) matches += test(record);
      benchmark::DoNotOptimize(matches);
    }
  } else {
    const std::vector<Transaction>& all = dense_transactions();
    for (auto _ : state) {
      for (const Transaction& t : all) matches += test(t);
      benchmark::DoNotOptimize(matches);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransactions));
  state.counters["matched"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

struct FilterTest {
  const zub::filter::CompiledFilter& filter;
  bool operator()(const CaptureRecord& record) const { return zub::filter::eval_filter(filter, record); }
  bool operator()(const Transaction& t) const { return filter.matches(t); }
};

void BM_Filter(benchmark::State& state, const char* text, Layout layout) {
  const zub::filter::CompiledFilter filter = zub::filter::compile_filter(text);
  run(state, layout, FilterTest{filter});
}

// The references: the same tests written by hand.
template <typename Test>
struct NativeTest {
  Test test;
  bool operator()(const CaptureRecord& record) const {
    const Transaction* t = record.if_transaction();
    return t != nullptr && test(*t);
  }
  bool operator()(const Transaction& t) const { return test(t); }
};

template <typename Test>
void BM_Native(benchmark::State& state, Test test, Layout layout) {
  run(state, layout, NativeTest<Test>{test});
}

const auto kAddr3 = [](const Transaction& t) { return t.addr == 3; };
const auto kRespNakStall = [](const Transaction& t) { return t.resp == 2 || t.resp == 3; };
const auto kData1Late = [](const Transaction& t) {
  bool data1 = false;
  for (const TransactionPacket& p : t.packets) data1 |= p.code == zub::proto::kCodeData1;
  return data1 && t.ts.value_or(0) > 60000;
};

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zub::filter::compile_filter("addr == 3 && resp in (NAK, STALL) || pkt.code == DATA1"));
  }
}

}  // namespace

#define ZUB_FILTER_BENCH(name, text, native)                                                          \
  BENCHMARK_CAPTURE(BM_Filter, name##_records, text, Layout::Records)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Native, name##_records, native, Layout::Records)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Filter, name##_dense, text, Layout::Dense)->Unit(benchmark::kMillisecond);     \
  BENCHMARK_CAPTURE(BM_Native, name##_dense, native, Layout::Dense)->Unit(benchmark::kMillisecond)

ZUB_FILTER_BENCH(addr, "addr == 3", kAddr3);
ZUB_FILTER_BENCH(resp_in, "resp in (NAK, STALL)", kRespNakStall);
ZUB_FILTER_BENCH(data1_late, "pkt.code == DATA1 && ts > 1ms", kData1Late);
BENCHMARK_CAPTURE(BM_Filter, text_records, "dir == 'in'", Layout::Records)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Filter, text_dense, "dir == 'in'", Layout::Dense)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Filter, text_order_records, "resp >= 'nak' && type != sof", Layout::Records)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Filter, text_order_dense, "resp >= 'nak' && type != sof", Layout::Dense)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
