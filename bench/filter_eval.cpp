// Software filter evaluation over a million mixed transactions, for the filters users
// typically type; the reference is the same test written directly in C++ over the same
// records. Evaluation runs under the live ring's lock, so its cost stalls the capture reader.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/filter.hpp"
#include "proto/names.hpp"

namespace {

using zub::proto::Transaction;
using zub::proto::TransactionPacket;

constexpr size_t kTransactions = 1'000'000;

TransactionPacket packet(uint8_t code, uint16_t len, uint64_t ts) {
  TransactionPacket p;
  p.code = code;
  p.len = len;
  p.ts = ts;
  p.ts_low24 = static_cast<uint32_t>(ts & 0xFFFFFF);
  return p;
}

// A high-speed bus mix with a fixed seed: IN polls answered with NAK, bulk IN and OUT data,
// SOFs, some control transfers and stalls, on a handful of devices.
const std::vector<Transaction>& transactions() {
  static const std::vector<Transaction> all = [] {
    std::mt19937_64 rng(20261215);
    std::vector<Transaction> out;
    out.reserve(kTransactions);
    uint64_t now = 1'000'000;
    for (size_t i = 0; i < kTransactions; ++i) {
      Transaction t;
      now += 50 + rng() % 400;
      t.ts = now;
      t.ts_low24 = static_cast<uint32_t>(now & 0xFFFFFF);
      t.addr = static_cast<uint8_t>(1 + rng() % 6);
      t.ep = static_cast<uint8_t>(rng() % 4);
      t.speed = 0;
      t.usage = 1;
      const unsigned pick = rng() % 100;
      if (pick < 45) {  // IN NAK
        t.type = zub::proto::kTypeIn;
        t.resp = 2;
        t.packets.push_back(packet(zub::proto::kCodeIn, 3, now));
        t.packets.push_back(packet(zub::proto::kCodeNak, 1, now + 20));
      } else if (pick < 70) {  // IN data
        t.type = zub::proto::kTypeIn;
        t.resp = 1;
        t.data_len = 512;
        t.len_nz = true;
        const uint8_t data = rng() % 2 ? zub::proto::kCodeData1 : zub::proto::kCodeData0;
        t.packets.push_back(packet(zub::proto::kCodeIn, 3, now));
        t.packets.push_back(packet(data, 515, now + 20));
        t.packets.push_back(packet(zub::proto::kCodeAck, 1, now + 600));
      } else if (pick < 88) {  // OUT data, NYET
        t.type = zub::proto::kTypeOut;
        t.resp = 4;
        t.data_len = 512;
        t.len_nz = true;
        t.packets.push_back(packet(zub::proto::kCodeOut, 3, now));
        t.packets.push_back(packet(zub::proto::kCodeData0, 515, now + 20));
        t.packets.push_back(packet(zub::proto::kCodeNyet, 1, now + 600));
      } else if (pick < 96) {  // SOF
        t.addr = 0;
        t.type = zub::proto::kTypeSof;
        t.packets.push_back(packet(zub::proto::kCodeSof, 3, now));
      } else if (pick < 98) {  // control SETUP
        t.type = zub::proto::kTypeSetup;
        t.resp = 1;
        t.data_len = 8;
        t.packets.push_back(packet(zub::proto::kCodeSetup, 3, now));
        t.packets.push_back(packet(zub::proto::kCodeData0, 11, now + 20));
        t.packets.push_back(packet(zub::proto::kCodeAck, 1, now + 60));
      } else {  // STALL
        t.type = zub::proto::kTypeIn;
        t.resp = 3;
        t.packets.push_back(packet(zub::proto::kCodeIn, 3, now));
        t.packets.push_back(packet(zub::proto::kCodeStall, 1, now + 20));
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return all;
}

void run_filter(benchmark::State& state, const char* text) {
  const std::vector<Transaction>& all = transactions();
  const zub::proto::CompiledFilter filter = zub::proto::compile_filter(text);
  size_t matches = 0;
  for (auto _ : state) {
    for (const Transaction& t : all) matches += filter.matches(t);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.counters["matched"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

// The reference: what a hand-written test costs on the same records.
template <typename Test>
void run_native(benchmark::State& state, Test test) {
  const std::vector<Transaction>& all = transactions();
  size_t matches = 0;
  for (auto _ : state) {
    for (const Transaction& t : all) matches += test(t);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.counters["matched"] = static_cast<double>(matches) / static_cast<double>(state.iterations());
}

void BM_FilterAddr(benchmark::State& state) { run_filter(state, "addr == 3"); }
void BM_FilterRespIn(benchmark::State& state) { run_filter(state, "resp in (NAK, STALL)"); }
void BM_FilterPacketAndTime(benchmark::State& state) { run_filter(state, "pkt.code == DATA1 && ts > 1ms"); }
void BM_FilterText(benchmark::State& state) { run_filter(state, "dir == 'in'"); }
void BM_FilterTextOrder(benchmark::State& state) { run_filter(state, "resp >= 'nak' && type != sof"); }

void BM_NativeAddr(benchmark::State& state) {
  run_native(state, [](const Transaction& t) { return t.addr == 3; });
}
void BM_NativeRespIn(benchmark::State& state) {
  run_native(state, [](const Transaction& t) { return t.resp == 2 || t.resp == 3; });
}
void BM_NativePacketAndTime(benchmark::State& state) {
  run_native(state, [](const Transaction& t) {
    bool data1 = false;
    for (const TransactionPacket& p : t.packets) data1 |= p.code == zub::proto::kCodeData1;
    return data1 && t.ts.value_or(0) > 60000;
  });
}

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zub::proto::compile_filter("addr == 3 && resp in (NAK, STALL) || pkt.code == DATA1"));
  }
}

}  // namespace

BENCHMARK(BM_FilterAddr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeAddr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterRespIn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRespIn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterPacketAndTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativePacketAndTime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterTextOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
