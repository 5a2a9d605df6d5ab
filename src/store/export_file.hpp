// The files of an export: the buffered output file, created 0600 and never one of the cache's
// own segments or the service's files, and block reads of the segment files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zub::store {

class Cache;
struct ExportContext;

// Output is written in blocks of at least this size (a few large writes cost the kernel far
// less than many small ones); larger writes go straight to the file.
inline constexpr size_t kExportBufferBytes = 1024 * 1024;
// Segments are read in blocks of this size.
inline constexpr size_t kExportReadBytes = 256 * 1024;

// Throws CoreError (Config) "export destination `{}` is a cache segment" when `path` names the
// same file (device and inode) as one of the cache's segments, so links and relative paths
// are caught. A path that does not exist passes.
void refuse_segment_destination(const Cache& cache, const std::filesystem::path& path);

// An output file opened for writing, truncated, mode 0600 when created. Closed when the
// object goes; errors of that implicit close are dropped.
class ExportOutput {
 public:
  // Checks the opened file against the cache's segments and the context's service files before
  // truncating it, so a refused destination is left as it was, and one this open created is
  // removed. Throws CoreError (Io) when it cannot be opened, CoreError (Config) for a segment
  // or a service file.
  ExportOutput(const Cache& cache, const std::filesystem::path& path, const ExportContext& context);
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;
  ~ExportOutput();

  // The buffer, for writers that build text in place; call flush_if_full() after each item.
  std::string& buffer() noexcept { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= kExportBufferBytes) flush();
  }
  // Throws CoreError (Io).
  void write(std::span<const uint8_t> bytes);
  void flush();
  // Flushes and closes. Throws CoreError (Io).
  void close();

 private:
  void write_fully(const char* data, size_t size);

  int fd_ = -1;
  std::string buffer_;
};

// Reads one segment file block by block, `block_bytes` at a time. Throws CoreError (Io) on
// open or read failures.
class SegmentReader {
 public:
  explicit SegmentReader(const std::filesystem::path& path, size_t block_bytes = kExportReadBytes);
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;
  ~SegmentReader();

  // The next block, empty at the end of the file; valid until the next call.
  std::span<const uint8_t> next(std::vector<uint8_t>& block);

 private:
  int fd_ = -1;
  size_t block_bytes_;
};

// Creates the parent folder of `path` with its missing parents (0700). Throws CoreError (Io).
void create_parent_folder(const std::filesystem::path& path);

}  // namespace zub::store
