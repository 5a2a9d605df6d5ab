// Helpers for the cache tests: file operations with switchable faults, and small file tools.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_thread.hpp"
#include "proto/record_json.hpp"
#include "proto/record_parser.hpp"
#include "store/cache_writer.hpp"
#include "store/segment_file.hpp"
#include "traffic/traffic_generator.hpp"

namespace zub::store::test {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The real file system, with faults switched on per test.
class FaultyFileOps final : public SegmentFileOps {
 public:
  int create(const platform::HeldFolder& folder, const std::string& name, std::error_code& error) override {
    std::lock_guard lock(mutex_);
    creator_thread = platform::current_thread_name();
    ++creates;
    if (create_error) {
      error = *create_error;
      if (create_failures_left > 0 && --create_failures_left == 0) create_error.reset();
      return -1;
    }
    if (fail_create_after && creates > *fail_create_after) {
      error = std::make_error_code(std::errc::no_space_on_device);
      return -1;
    }
    return system_segment_file_ops()->create(folder, name, error);
  }

  long write(int fd, const uint8_t* data, size_t size, std::error_code& error) override {
    {
      std::unique_lock gate(gate_mutex_);
      if (holding_) {
        ++writes_held_;
        gate_changed_.notify_all();
        gate_changed_.wait(gate, [&] { return !holding_; });
      }
    }
    std::lock_guard lock(mutex_);
    if (interrupts_left > 0) {
      --interrupts_left;
      error = std::make_error_code(std::errc::interrupted);
      return -1;
    }
    if (accept_nothing) return 0;
    if (write_budget) {
      if (*write_budget == 0) {
        error = std::make_error_code(std::errc::no_space_on_device);
        return -1;
      }
      size = std::min<size_t>(size, *write_budget);
      *write_budget -= size;
    }
    return system_segment_file_ops()->write(fd, data, size, error);
  }

  std::error_code truncate(int fd, ByteOffset length) override {
    std::lock_guard lock(mutex_);
    if (fail_truncate) return std::make_error_code(std::errc::io_error);
    return system_segment_file_ops()->truncate(fd, length);
  }

  // Set by the test before the writer runs, or under the writer's flush.
  std::optional<std::error_code> create_error;
  int create_failures_left = 0;             // 0: create_error stays until reset
  std::optional<int> fail_create_after;     // creates beyond this count fail with ENOSPC
  std::optional<uint64_t> write_budget;     // bytes accepted before writes fail with ENOSPC
  int interrupts_left = 0;
  bool accept_nothing = false;
  bool fail_truncate = false;
  int creates = 0;
  std::string creator_thread;

  // A slow disk: from hold_writes() on, every write waits in the seam until release_writes().
  void hold_writes() {
    std::lock_guard gate(gate_mutex_);
    holding_ = true;
  }
  void release_writes() {
    {
      std::lock_guard gate(gate_mutex_);
      holding_ = false;
    }
    gate_changed_.notify_all();
  }
  // Whether a write came to be held within `bound`.
  bool wait_for_held_write(std::chrono::milliseconds bound) {
    std::unique_lock gate(gate_mutex_);
    return gate_changed_.wait_for(gate, bound, [&] { return writes_held_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  bool holding_ = false;    // guarded by gate_mutex_
  int writes_held_ = 0;     // guarded by gate_mutex_
};

// The real file system until jammed; then every write blocks, as on a disk that stopped
// answering, until released, after which writes fail with EIO.
class StuckWriteOps final : public SegmentFileOps {
 public:
  int create(const platform::HeldFolder& folder, const std::string& name, std::error_code& error) override {
    return system_segment_file_ops()->create(folder, name, error);
  }

  long write(int fd, const uint8_t* data, size_t size, std::error_code& error) override {
    {
      std::unique_lock lock(mutex_);
      if (jammed_) {
        ++stuck_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --stuck_;
        error = std::make_error_code(std::errc::io_error);
        return -1;
      }
    }
    return system_segment_file_ops()->write(fd, data, size, error);
  }

  std::error_code truncate(int fd, ByteOffset length) override {
    return system_segment_file_ops()->truncate(fd, length);
  }

  void jam() {
    std::lock_guard lock(mutex_);
    jammed_ = true;
  }
  // Blocks until a write hangs; a test whose writes never come fails instead of hanging.
  void wait_stuck() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return stuck_ > 0; })) {
      ADD_FAILURE() << "no segment write got stuck within 60 s";
    }
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool jammed_ = false;
  bool released_ = false;
  int stuck_ = 0;
};

inline std::vector<uint8_t> pattern_bytes(uint64_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
  return bytes;
}

inline void write_bytes(const std::filesystem::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text(size, 'x');
  out << text;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A capture's stream as the reader hands it to the cache: batches of whole records, each a
// little over 256 KiB. A light bus by default: a few hundred KiB then carry far more board time
// than a 24-bit time stamp reaches.
class CaptureBatches {
 public:
  explicit CaptureBatches(uint64_t seed = 11) {
    traffic::TrafficOptions options;
    options.seed = seed;
    options.start_ticks = uint64_t{1} << 36;
    options.bytes_per_second = 1'000'000;
    generator_.emplace(options);
  }

  // Hands at least `bytes` more of the stream to `cache`; returns what it handed.
  std::vector<uint8_t> send(Cache& cache, uint64_t bytes) {
    std::vector<uint8_t> all;
    while (all.size() < bytes) {
      traffic::Bytes batch;
      generator_->generate(batch, 256 * kKiB);
      handle_batch(cache, batch);
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }

 private:
  std::optional<traffic::TrafficGenerator> generator_;
};

// The JSON lines an export writes for the records of `stream`, decoded from its start as a
// fresh parser does (with payloads and events), numbered on from `seq`.
inline std::vector<std::string> export_lines_of(const std::vector<uint8_t>& stream, uint64_t& seq) {
  proto::RecordParser parser(proto::ParserOptions{true, false, true});
  std::vector<proto::CaptureRecord> records = parser.parse(stream);
  parser.finish(records);
  std::vector<std::string> lines;
  for (const proto::CaptureRecord& record : records) {
    nlohmann::json line = proto::record_to_json(record, 256);
    line["seq"] = ++seq;
    lines.push_back(line.dump());
  }
  return lines;
}

// Equal line lists; a failure names the count or the first line that differs, not all of them.
inline ::testing::AssertionResult same_lines(const std::vector<std::string>& actual,
                                             const std::vector<std::string>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " lines, expected " << expected.size();
  }
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      return ::testing::AssertionFailure() << "line " << i + 1 << " is\n  " << actual[i] << "\nexpected\n  " << expected[i];
    }
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> text_lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace zub::store::test
