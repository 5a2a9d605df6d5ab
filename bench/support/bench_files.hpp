// Files of the benchmarks: a scratch folder per run and whole writes for the plain-write
// references the cache benchmarks measure against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>  // write, getpid

namespace zub::bench {

// ZUB_BENCH_DIR (default /tmp) / "zub-bench-<name>-<pid>": pick the disk the figures are for.
inline std::filesystem::path bench_root(std::string_view name) {
  const char* dir = std::getenv("ZUB_BENCH_DIR");
  return std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/tmp") /
         ("zub-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
}

// Writes all of `size` bytes; a benchmark has no use for a partial figure, so a failure aborts.
inline void write_whole(int fd, const uint8_t* data, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

}  // namespace zub::bench
