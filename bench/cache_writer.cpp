// The segment cache on disk: 4 GiB of 256 KiB batches through the writer's channel into
// 64 MiB segments against plain write(2) of the same bytes to one file, and adopting a folder
// of 10,000 segment files against a bare listing of it. ZUB_BENCH_DIR picks the disk (/tmp).
// Also the cache status (what the engine's status reply reads) while the writer is held in
// a write of 200 ms (a slow disk, through the file operations), beside the same status with
// the writer idle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>  // opendir
#include <fcntl.h>   // open
#include <unistd.h>  // write

#include <benchmark/benchmark.h>

#include "store/cache_writer.hpp"
#include "store/segment_cache.hpp"
#include "support/bench_files.hpp"

namespace {

namespace fs = std::filesystem;
using zub::store::CacheBatch;
using zub::config::CacheConfig;
using zub::store::CacheFlush;
using zub::store::CacheMessage;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kBatchBytes = 256 * 1024;
constexpr uint64_t kTotalBytes = 4096 * kMiB;
constexpr uint64_t kSourceBytes = 64 * kMiB;
constexpr int kAdoptSegments = 10'000;

using Clock = std::chrono::steady_clock;

fs::path bench_root() { return zub::bench::bench_root("cache"); }

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(kSourceBytes);
    uint64_t x = 0x5a0b1e;
    for (auto& b : out) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<uint8_t>(x >> 56);
    }
    return out;
  }();
  return bytes;
}

const uint8_t* batch_at(uint64_t offset) { return source().data() + offset % kSourceBytes; }

// Seconds for the writer to take all bytes, the final flush included.
double run_writer(const fs::path& dir) {
  CacheConfig config;  // 50 GiB quota, 64 MiB segments
  auto cache = zub::store::open_cache(dir, config);
  auto [sender, receiver] = zub::store::make_cache_channel();
  zub::platform::NamedThread writer = zub::store::start_cache_writer(std::move(receiver), cache).thread;
  const auto start = Clock::now();
  for (uint64_t at = 0; at < kTotalBytes; at += kBatchBytes) {
    // The reader hands over an owned block per batch; so does this loop.
    CacheBatch batch{std::vector<uint8_t>(batch_at(at), batch_at(at) + kBatchBytes)};
    if (!sender.send(CacheMessage{std::move(batch)})) std::abort();
  }
  CacheFlush flush;
  std::future<void> done = flush.reply.get_future();
  if (!sender.send(CacheMessage{std::move(flush)})) std::abort();
  done.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  { auto gone = std::move(sender); }
  writer.join();
  if (cache->cache_status().bytes != kTotalBytes) std::abort();
  return seconds;
}

double run_plain_write(const fs::path& dir) {
  const fs::path path = dir / "plain.bin";
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (uint64_t at = 0; at < kTotalBytes; at += kBatchBytes) {
    zub::bench::write_whole(fd, batch_at(at), kBatchBytes);
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_CacheWriter4GiB(benchmark::State& state) {
  const fs::path root = bench_root();
  source();
  double writer_seconds = 0;
  double plain_seconds = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root / "plain");
    state.ResumeTiming();
    // Alternate the order so neither side always meets a page cache the other just filled.
    if (round++ % 2 == 0) {
      writer_seconds += run_writer(root / "cache");
      plain_seconds += run_plain_write(root / "plain");
    } else {
      plain_seconds += run_plain_write(root / "plain");
      writer_seconds += run_writer(root / "cache");
    }
  }
  fs::remove_all(root);
  const double total = static_cast<double>(kTotalBytes) * state.iterations();
  state.counters["writer_GBps"] = total / writer_seconds / 1e9;
  state.counters["plain_write_GBps"] = total / plain_seconds / 1e9;
  // Goal: at least 0.9.
  state.counters["ratio_to_plain_write"] = plain_seconds / writer_seconds;
}

// A bare readdir of the folder, the floor for any scan of it.
double list_seconds(const fs::path& dir) {
  const auto start = Clock::now();
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) std::abort();
  size_t entries = 0;
  while (::readdir(handle) != nullptr) ++entries;
  ::closedir(handle);
  benchmark::DoNotOptimize(entries);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AdoptTenThousandSegments(benchmark::State& state) {
  const fs::path dir = bench_root() / "adopt";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string content(4096, 'x');
  for (int i = 1; i <= kAdoptSegments; ++i) {
    const fs::path path = dir / zub::store::segment_file_name(zub::store::SegmentNo{static_cast<uint64_t>(i)});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
  }
  double open_seconds = 0;
  double listing_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto cache = zub::store::open_cache(dir, CacheConfig{});
    open_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (cache->cache_status().segments != kAdoptSegments) std::abort();
    state.PauseTiming();
    listing_seconds += list_seconds(dir);
    state.ResumeTiming();
  }
  fs::remove_all(bench_root());
  const double n = static_cast<double>(state.iterations());
  // Goal: at most 0.5 s.
  state.counters["open_s"] = open_seconds / n;
  state.counters["readdir_s"] = listing_seconds / n;
  state.counters["ratio_to_readdir"] = open_seconds / listing_seconds;
}

// A disk that takes kSlowWrite for every write.
class SlowWrites final : public zub::store::SegmentFileOps {
 public:
  static constexpr std::chrono::milliseconds kSlowWrite{200};

  int create(const zub::platform::HeldFolder& folder, const std::string& name, std::error_code& error) override {
    return zub::store::system_segment_file_ops()->create(folder, name, error);
  }
  long write(int fd, const uint8_t* data, size_t size, std::error_code& error) override {
    writing.store(true);
    std::this_thread::sleep_for(kSlowWrite);
    return zub::store::system_segment_file_ops()->write(fd, data, size, error);
  }
  std::error_code truncate(int fd, zub::store::ByteOffset length) override {
    return zub::store::system_segment_file_ops()->truncate(fd, length);
  }

  std::atomic<bool> writing{false};
};

double status_us(const zub::store::Cache& cache) {
  const auto start = Clock::now();
  benchmark::DoNotOptimize(cache.cache_status());
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_StatusDuringSlowWrite(benchmark::State& state) {
  const fs::path dir = bench_root() / "slow";
  fs::remove_all(dir);
  auto ops = std::make_shared<SlowWrites>();
  auto cache = zub::store::open_cache(dir, CacheConfig{}, ops);
  const std::vector<uint8_t> batch(batch_at(0), batch_at(0) + kBatchBytes);
  double idle = 0;
  double during = 0;
  double write_ms = 0;
  for (auto _ : state) {
    idle += status_us(*cache);
    ops->writing.store(false);
    const auto start = Clock::now();
    std::thread writer([&] { zub::store::handle_batch(*cache, batch); });
    while (!ops->writing.load()) std::this_thread::yield();
    during += status_us(*cache);
    writer.join();
    write_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  cache.reset();
  fs::remove_all(bench_root());
  const double n = static_cast<double>(state.iterations());
  // Goal: the status answers in microseconds, not after the write.
  state.counters["status_during_write_us"] = during / n;
  state.counters["status_idle_us"] = idle / n;
  state.counters["batch_write_ms"] = write_ms / n;
}

BENCHMARK(BM_CacheWriter4GiB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AdoptTenThousandSegments)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusDuringSlowWrite)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
