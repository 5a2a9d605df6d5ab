// Segment files of the on-disk cache: their names, sequence numbers, and the file operations
// behind a seam so tests can make creation, writing and truncation fail.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/unique_fd.hpp"

namespace zub::platform {
class HeldFolder;
}

namespace zub::store {

// A segment's sequence number; distinct from byte counts so the two never mix silently.
struct SegmentNo {
  uint64_t value = 0;

  // The following number; stays at the largest value instead of wrapping to 0.
  SegmentNo next() const noexcept {
    return SegmentNo{value == std::numeric_limits<uint64_t>::max() ? value : value + 1};
  }
  friend auto operator<=>(const SegmentNo&, const SegmentNo&) = default;
};

// A position in a segment file, counted in bytes from its start.
struct ByteOffset {
  uint64_t value = 0;
  friend auto operator<=>(const ByteOffset&, const ByteOffset&) = default;
};

// "seg-" + the number zero-padded to at least 8 digits + ".zub".
std::string segment_file_name(SegmentNo seq);

// Whether `name` has the segment prefix and suffix (exact, case-sensitive).
bool is_segment_file_name(std::string_view name);

// The number between prefix and suffix of a segment file name: one leading "+" allowed;
// empty text, other characters or values beyond 64 bits give 0.
// Requires: is_segment_file_name(name).
SegmentNo segment_number_of(std::string_view name);

// File operations of the writer. Errors come back as the system's error codes.
class SegmentFileOps {
 public:
  virtual ~SegmentFileOps() = default;
  // Creates the file `name` in `folder` for writing only, mode 0600, failing with EEXIST when it
  // exists. Returns the descriptor, or -1 with `error` set.
  virtual int create(const platform::HeldFolder& folder, const std::string& name, std::error_code& error) = 0;
  // One write(2): the bytes accepted, or -1 with `error` set.
  virtual long write(int fd, const uint8_t* data, size_t size, std::error_code& error) = 0;
  // Cuts the file back to `length` bytes.
  virtual std::error_code truncate(int fd, ByteOffset length) = 0;
};

// The real file system.
std::shared_ptr<SegmentFileOps> system_segment_file_ops();

// What a segment file keeps beside its bytes, in extended attributes (user.zubra.*): where a
// file system takes none, nothing is kept and a restart knows what it knew before. A folder
// written before these existed has none, and its files read as they always did.
struct SegmentNotes {
  // The file's good bytes, kept when it could not be cut back to them after a failed write:
  // what lies past them was counted as dropped.
  std::optional<uint64_t> good_bytes;
  // Bytes of the stream were given up after this segment's end.
  bool gap_after = false;
};

// The notes of the segment file open as `fd`; a note that cannot be read or makes no sense is
// taken as absent.
SegmentNotes read_segment_notes(int fd) noexcept;
// Each returns the system's error, none when the note is kept (or gone).
std::error_code note_good_bytes(int fd, ByteOffset good) noexcept;
std::error_code note_gap_after(int fd) noexcept;
std::error_code drop_good_bytes_note(int fd) noexcept;

// An open segment file, write access only; closed when the object goes.
class SegmentFile {
 public:
  SegmentFile() = default;
  SegmentFile(std::shared_ptr<SegmentFileOps> ops, int fd) : ops_(std::move(ops)), fd_(fd) {}

  // Writes all of `bytes`, repeating interrupted writes. Returns the error text on failure
  // ("failed to write whole buffer" when the system accepts no bytes).
  std::optional<std::string> write_all(std::span<const uint8_t> bytes);
  std::error_code truncate(ByteOffset length);
  // Keeps the good size or the gap after it beside the file (SegmentNotes).
  std::error_code note_good_bytes(ByteOffset good) noexcept { return store::note_good_bytes(fd_.get(), good); }
  std::error_code note_gap_after() noexcept { return store::note_gap_after(fd_.get()); }
  // Close errors are ignored: nothing forces segment data to disk anyway.
  void close() noexcept { fd_.reset(); }
  bool is_open() const noexcept { return fd_.valid(); }

 private:
  std::shared_ptr<SegmentFileOps> ops_;
  platform::UniqueFd fd_;
};

}  // namespace zub::store
