// Writing record-shaped JSON documents (USB transactions with their packets): the value writer and
// the streaming writer against nlohmann::json::dump() on the same values, in the same run.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/stream_writer.hpp"
#include "json/writer.hpp"

namespace {

constexpr size_t kRecords = 1024;
constexpr uint64_t kSeed = 0x5a0b1e;

struct Packet {
  uint8_t code;
  const char* name;
  uint64_t ts;
  uint32_t ts_low24;
  uint32_t len;
  std::vector<uint8_t> data;
};

struct Transaction {
  uint64_t ts;
  uint8_t addr;
  uint8_t ep;
  uint8_t type;
  const char* type_name;
  const char* dir;
  uint8_t resp;
  const char* resp_name;
  bool split, incomplete, error, crc_err, pid_err, len_nz;
  uint32_t data_len;
  uint32_t usage;
  std::vector<Packet> packets;
};

std::vector<Transaction> make_transactions() {
  std::mt19937_64 random(kSeed);
  std::vector<Transaction> out;
  uint64_t ts = 60'000'000;
  for (size_t i = 0; i < kRecords; ++i) {
    ts += 100 + random() % 5000;
    const bool in = random() % 2 == 0;
    const uint32_t payload = static_cast<uint32_t>(random() % 65);
    Transaction t{};
    t.ts = ts;
    t.addr = static_cast<uint8_t>(1 + random() % 16);
    t.ep = static_cast<uint8_t>(random() % 4);
    t.type = in ? 9 : 1;
    t.type_name = in ? "IN" : "OUT";
    t.dir = in ? "in" : "out";
    t.resp = 2;
    t.resp_name = random() % 4 == 0 ? "NAK" : "ACK";
    t.len_nz = payload != 0;
    t.data_len = payload;
    t.usage = static_cast<uint32_t>(random() % 64);
    t.packets.push_back({t.type == 9 ? uint8_t{0x69} : uint8_t{0xE1}, t.type_name, ts, static_cast<uint32_t>(ts & 0xFFFFFF), 3, {}});
    Packet data{0xC3, "DATA0", ts + 20, static_cast<uint32_t>((ts + 20) & 0xFFFFFF), payload + 3, {}};
    for (uint32_t b = 0; b < payload; ++b) data.data.push_back(static_cast<uint8_t>(random()));
    t.packets.push_back(std::move(data));
    t.packets.push_back({0xD2, t.resp_name, ts + 40, static_cast<uint32_t>((ts + 40) & 0xFFFFFF), 1, {}});
    out.push_back(std::move(t));
  }
  return out;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

nlohmann::json to_value(const Transaction& t) {
  nlohmann::json packets = nlohmann::json::array();
  for (const auto& p : t.packets) {
    nlohmann::json packet = {{"code", p.code},     {"name", p.name}, {"pid_err", false},
                             {"crc_err", false},   {"ts_low24", p.ts_low24}, {"ts", p.ts},
                             {"len", p.len},       {"data_len", p.len >= 3 ? p.len - 3 : 0}};
    if (p.code == 0xC3) {
      packet["data_hex"] = hex(p.data);
      packet["data_truncated"] = false;
    }
    packets.push_back(std::move(packet));
  }
  return {{"ts", t.ts},
          {"ts_us", static_cast<double>(t.ts) / 60.0},
          {"ts_low24", t.ts & 0xFFFFFF},
          {"addr", t.addr},
          {"ep", t.ep},
          {"type", t.type},
          {"type_name", t.type_name},
          {"dir", t.dir},
          {"resp", t.resp},
          {"resp_name", t.resp_name},
          {"split", t.split},
          {"incomplete", t.incomplete},
          {"error", t.error},
          {"crc_err", t.crc_err},
          {"pid_err", t.pid_err},
          {"len_nz", t.len_nz},
          {"data_len", t.data_len},
          {"usage", t.usage},
          {"speed", 0},
          {"packets", std::move(packets)}};
}

// Keys in ascending byte order, as the record view writes them.
void stream(zub::json::StreamWriter& w, const Transaction& t) {
  w.begin_object();
  w.key("addr"); w.value(uint32_t{t.addr});
  w.key("crc_err"); w.value(t.crc_err);
  w.key("data_len"); w.value(t.data_len);
  w.key("dir"); w.value(t.dir);
  w.key("ep"); w.value(uint32_t{t.ep});
  w.key("error"); w.value(t.error);
  w.key("incomplete"); w.value(t.incomplete);
  w.key("len_nz"); w.value(t.len_nz);
  w.key("packets");
  w.begin_array();
  for (const auto& p : t.packets) {
    w.begin_object();
    w.key("code"); w.value(uint32_t{p.code});
    w.key("crc_err"); w.value(false);
    if (p.code == 0xC3) {
      w.key("data_hex"); w.hex_value(p.data.data(), p.data.size());
    }
    w.key("data_len"); w.value(p.len >= 3 ? p.len - 3 : 0);
    if (p.code == 0xC3) {
      w.key("data_truncated"); w.value(false);
    }
    w.key("len"); w.value(p.len);
    w.key("name"); w.value(p.name);
    w.key("pid_err"); w.value(false);
    w.key("ts"); w.value(p.ts);
    w.key("ts_low24"); w.value(p.ts_low24);
    w.end_object();
  }
  w.end_array();
  w.key("pid_err"); w.value(t.pid_err);
  w.key("resp"); w.value(uint32_t{t.resp});
  w.key("resp_name"); w.value(t.resp_name);
  w.key("speed"); w.value(uint32_t{0});
  w.key("split"); w.value(t.split);
  w.key("ts"); w.value(t.ts);
  w.key("ts_low24"); w.value(t.ts & 0xFFFFFF);
  w.key("ts_us"); w.value(static_cast<double>(t.ts) / 60.0);
  w.key("type"); w.value(uint32_t{t.type});
  w.key("type_name"); w.value(t.type_name);
  w.key("usage"); w.value(t.usage);
  w.end_object();
}

const std::vector<Transaction>& transactions() {
  static const std::vector<Transaction> records = make_transactions();
  return records;
}

const std::vector<nlohmann::json>& values() {
  static const std::vector<nlohmann::json> records = [] {
    std::vector<nlohmann::json> out;
    for (const auto& t : transactions()) out.push_back(to_value(t));
    return out;
  }();
  return records;
}

void finish(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_NlohmannDump(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& value : values()) {
      std::string text = value.dump();
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  finish(state, bytes);
}
BENCHMARK(BM_NlohmannDump);

void BM_ValueWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& value : values()) {
      std::string text = zub::json::write(value);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  finish(state, bytes);
}
BENCHMARK(BM_ValueWriter);

// The record view's way: one reused buffer, one line per record.
void BM_StreamWriter(benchmark::State& state) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    for (const auto& t : transactions()) {
      zub::json::StreamWriter writer(out);
      stream(writer, t);
      out.push_back('\n');
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  finish(state, bytes);
}
BENCHMARK(BM_StreamWriter);

// What a record view built on values would cost: build each value, then dump it.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& t : transactions()) {
      std::string text = to_value(t).dump();
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  finish(state, bytes);
}
BENCHMARK(BM_NlohmannBuildAndDump);

// Keeps each benchmark's records per second so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Best of the repetitions (other work on the machine only ever slows a run down), or the
    // median when only aggregates are reported.
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration && run.aggregate_name != "median") continue;
      auto counter = run.counters.find("items_per_second");
      if (counter == run.counters.end()) continue;
      double& rate = rates_[run.run_name.function_name];
      rate = std::max(rate, counter->second.value);
    }
  }
  void print_ratios() const {
    const auto reference = rates_.find("BM_NlohmannDump");
    if (reference == rates_.end() || reference->second <= 0) return;
    std::printf("\nrecords/s relative to nlohmann::json::dump() (%.2f M records/s):\n", reference->second / 1e6);
    for (const auto& [name, rate] : rates_) {
      std::printf("  %-26s %8.2f M records/s  %5.2fx\n", name.c_str(), rate / 1e6, rate / reference->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

// The writers must agree before their speeds mean anything.
bool check_outputs() {
  for (size_t i = 0; i < kRecords; ++i) {
    std::string streamed;
    zub::json::StreamWriter writer(streamed);
    stream(writer, transactions()[i]);
    if (streamed != zub::json::write(values()[i]) || streamed != values()[i].dump()) {
      std::fprintf(stderr, "record %zu differs:\n%s\n%s\n", i, streamed.c_str(), values()[i].dump().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!check_outputs()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
