// Export output and segment input files.
#include "store/export_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>     // open
#include <sys/stat.h>  // fstat, stat
#include <unistd.h>    // read, write, ftruncate, close

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/atomic_file.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

namespace {

using base::CoreError;

CoreError errno_error() { return CoreError::io(std::error_code(errno, std::generic_category())); }

bool is_segment_file(const Cache& cache, const struct stat& target) {
  for (const std::filesystem::path& segment : cache.segment_paths()) {
    struct stat info {};
    if (::stat(segment.c_str(), &info) != 0) continue;
    if (info.st_dev == target.st_dev && info.st_ino == target.st_ino) return true;
  }
  return false;
}

CoreError segment_destination_error(const std::filesystem::path& path) {
  return CoreError(base::ErrorKind::Config, fmt::format("export destination `{}` is a cache segment", path.string()));
}

}  // namespace

void refuse_segment_destination(const Cache& cache, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (is_segment_file(cache, info)) throw segment_destination_error(path);
}

ExportOutput::ExportOutput(const Cache& cache, const std::filesystem::path& path) {
  // Opened without O_TRUNC: the identity check runs on the very file that will be written,
  // and a segment must not lose a byte before it is recognised.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw errno_error();
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const CoreError error = errno_error();
    ::close(fd_);
    throw error;
  }
  if (is_segment_file(cache, info)) {
    ::close(fd_);
    throw segment_destination_error(path);
  }
  // Only a file with contents is cut: on some file systems (ext4) cutting even an empty file
  // makes the close start writing the whole new contents back at once.
  if (info.st_size != 0 && ::ftruncate(fd_, 0) != 0) {
    const CoreError error = errno_error();
    ::close(fd_);
    throw error;
  }
  buffer_.reserve(kExportBufferBytes + kExportBufferBytes / 4);
}

ExportOutput::~ExportOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void ExportOutput::write_fully(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error();
    }
    if (n == 0) throw CoreError::io(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void ExportOutput::write(std::span<const uint8_t> bytes) {
  if (buffer_.size() + bytes.size() < kExportBufferBytes) {
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return;
  }
  flush();
  if (bytes.size() >= kExportBufferBytes) {
    write_fully(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

void ExportOutput::flush() {
  if (buffer_.empty()) return;
  write_fully(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void ExportOutput::close() {
  flush();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw errno_error();
}

SegmentReader::SegmentReader(const std::filesystem::path& path, size_t block_bytes) : block_bytes_(block_bytes) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw errno_error();
}

SegmentReader::~SegmentReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::span<const uint8_t> SegmentReader::next(std::vector<uint8_t>& block) {
  block.resize(block_bytes_);
  for (;;) {
    const ssize_t n = ::read(fd_, block.data(), block.size());
    if (n >= 0) return std::span<const uint8_t>(block.data(), static_cast<size_t>(n));
    if (errno != EINTR) throw errno_error();
  }
}

void create_parent_folder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  platform::create_private_directories(parent);  // CoreError (Io)
}

}  // namespace zub::store
