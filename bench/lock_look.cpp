// The command line's look at a data directory's service locks beside another user who holds
// many locks (none, 19,000 flocks, 100,000 byte-range locks, as any user may take): with the
// lock file at its name, free (a command with no service) and held (a running service), the
// look asks the lock files alone, and a fresh data directory, which has no lock file yet, the
// user's own processes: their cost stays where it is however long the machine's list of locks
// grows. Reference from the same run: one read of /proc/locks (the kernel walks its whole list a
// page at a time). Goal: the three looks flat across the hoards, the two with a lock file well
// under a millisecond.
// Needs root (the holder becomes uid 65534); it runs without the holder otherwise.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/data_dir.hpp"
#include "platform/file_lock.hpp"
#include "platform/proc_locks.hpp"
#include "service/lock_holder.hpp"
#include "support/lock_hoarder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zub::service::Holder;

struct Hoard {
  const char* name;
  int flocks;
  int ranges;
};
// A process has as many flocks as open files, within its limit of descriptors.
constexpr Hoard kHoards[] = {{"none", 0, 0}, {"19k_flocks", 19'000, 0}, {"100k_ranges", 0, 100'000}};

// The other user's holder for the hoard `index`, kept for the benchmarks that share it.
class HoardHolder {
 public:
  void hold(int index) {
    if (index == held_) return;
    holder_.reset();
    held_ = index;
    const Hoard& hoard = kHoards[index];
    if (hoard.flocks == 0 && hoard.ranges == 0) return;
    std::string why_not;
    holder_ = zub::test::LockHoarder::start(dir_.path() / hoard.name, hoard.flocks, hoard.ranges, why_not);
    if (!holder_) std::fprintf(stderr, "lock_look: no holder of %s: %s\n", hoard.name, why_not.c_str());
  }

 private:
  zub::test::TempDir dir_;
  std::unique_ptr<zub::test::LockHoarder> holder_;
  int held_ = -1;
};

HoardHolder& hoard_holder() {
  static HoardHolder holder;
  return holder;
}

// A data directory with its lock file made, as a service leaves it.
struct DataDir {
  static fs::path made(fs::path path) {
    zub::platform::ensure_layout(zub::platform::EngineOptions{path});
    return path;
  }
  zub::test::TempDir root;
  fs::path path = made(root.path() / "zubra");
  zub::platform::FileLock lock{zub::platform::lock_path(path)};
};

void look(benchmark::State& state, const fs::path& data_dir, Holder expected) {
  const zub::service::LookOptions options;
  const fs::path cache = data_dir / zub::platform::kCacheFolderName;
  for (auto _ : state) {
    const Holder holder = zub::service::lock_holder(data_dir, cache, options);
    if (holder != expected) state.SkipWithError("the look saw another holder");
    benchmark::DoNotOptimize(holder);
  }
  state.SetLabel(kHoards[state.range(0)].name);
}

void BM_ListRead(benchmark::State& state) {
  hoard_holder().hold(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zub::platform::read_flock_lines(zub::platform::open_proc_locks, {}));
  }
  state.SetLabel(kHoards[state.range(0)].name);
}

void BM_LookNoService(benchmark::State& state) {
  hoard_holder().hold(static_cast<int>(state.range(0)));
  const DataDir dir;
  look(state, dir.path, Holder::None);
}

void BM_LookRunningService(benchmark::State& state) {
  hoard_holder().hold(static_cast<int>(state.range(0)));
  DataDir dir;
  if (!dir.lock.try_lock()) state.SkipWithError("cannot take the lock");
  look(state, dir.path, Holder::LockFile);
}

void BM_LookFreshDataDir(benchmark::State& state) {
  hoard_holder().hold(static_cast<int>(state.range(0)));
  const zub::test::TempDir root;
  look(state, root.path() / "zubra", Holder::None);
}

}  // namespace

BENCHMARK(BM_ListRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookNoService)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookRunningService)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookFreshDataDir)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
