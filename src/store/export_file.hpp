// The output file of an export: buffered, created 0600, and never one of the cache's own
// segments or the service's files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zub::platform {
class HeldFolder;
}

namespace zub::store {

class Cache;
struct ExportContext;

// Where an export goes: a path the requester named, or a new file made in a held folder (a
// default export in the cache's exports folder), which a name swapped meanwhile cannot move.
struct ExportTarget {
  std::filesystem::path path;                          // the reply's path
  std::shared_ptr<const platform::HeldFolder> folder;  // when set, path's file name is made in it
};

// Output is written in blocks of at least this size (a few large writes cost the kernel far
// less than many small ones); larger writes go straight to the file.
inline constexpr size_t kExportBufferBytes = 1024 * 1024;
// A pipe destination that takes no byte for this long (no reader opens it, or its reader stops
// reading) ends the export: as long as a client may leave a reply unread, and far below how
// long the command line waits for an export.
inline constexpr std::chrono::milliseconds kPipeStallLimit{30'000};

// Throws the refusals of the way to `path` (DestinationWalk, destination_path.hpp), for a check
// to run before the looks at a destination that follow its links as the kernel does: a symlink
// on the way another user could have put there, a last name another user made in a folder others
// may write (ExportOutput's refusal), or a folder of this process's descriptors. Any other
// failure passes; the open reports it. Throws CoreError (Io). Changes nothing.
void refuse_destination_path(const std::filesystem::path& path);

// Throws CoreError (Config) "export destination `{}` is a cache segment" when `path` names the
// same file (device and inode) as one of the cache's segments, so links and relative paths
// are caught. A path that does not exist passes.
void refuse_segment_destination(const Cache& cache, const std::filesystem::path& path);

// An output file opened for writing, truncated, mode 0600 when created. Its folder is reached by
// DestinationWalk, which refuses a symlink on the way that another user could have put there and
// the folders of this process's descriptors. In a folder others than the exporter may write, an
// existing name (file, FIFO, symlink) that is not the exporter's is refused before any byte goes
// out, and a symlink is followed only when it is the exporter's; its target is judged in its own
// folder likewise, the way to it walked as the destination's. Closed when the object goes;
// errors of that implicit close are dropped. A FIFO is waited for, its reader to open it and to
// take its bytes, each wait ended by the context's requester leaving or by kPipeStallLimit on
// the context's clock.
class ExportOutput {
 public:
  // Checks the opened file against the cache's segments, its lock file and the context's
  // service files before truncating it, so a refused destination is left as it was, and one
  // this open created is removed. A target in a held folder is a new file, made there. Throws
  // CoreError (Io) "cannot write {path}: {reason}" when it cannot be opened or prepared ("it is
  // a folder" for a folder, or a name only a folder can have, such as one ending in a slash;
  // "it belongs to uid N; choose another name" for another user's name; the walk's refusals;
  // else the system's text), the pipe waits' errors unchanged, and CoreError (Config) for a
  // segment or a service file.
  ExportOutput(const Cache& cache, const ExportTarget& target, const ExportContext& context);
  ExportOutput(const ExportOutput&) = delete;
  ExportOutput& operator=(const ExportOutput&) = delete;

  // The buffer, for writers that build text in place; call flush_if_full() after each item.
  std::string& buffer() noexcept { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= kExportBufferBytes) flush();
  }
  // Throws CoreError (Io) "cannot write {path}: {reason}", and the pipe waits' errors.
  void write(std::span<const uint8_t> bytes);
  void flush();
  // Flushes and closes. Throws CoreError (Io) as write() does, and when the file has no name
  // left (it was removed while it was written; a pipe aside).
  void close();
  // The bytes that reached the file so far.
  uint64_t bytes_written() const noexcept { return written_; }

 private:
  void write_fully(const char* data, size_t size);
  // Waits for room in a full pipe. Throws CoreError (Io) as a pipe stall ends the export.
  void wait_until_pipe_takes();

  const ExportContext* context_ = nullptr;  // outlives the output
  std::filesystem::path path_;              // named in write errors
  platform::UniqueFd fd_;
  bool pipe_ = false;
  uint64_t written_ = 0;
  std::string buffer_;
};

// Creates the parent folder of `path` with its missing parents (0700), walked as the output's
// folder is (DestinationWalk): nothing is made through a symlink another user could have put on
// the way, nor in a link's missing target (the open then names the path); nothing for a name
// only a folder can have, which the output refuses. Throws CoreError (Io) "cannot create folder
// {folder} for {path}: {reason}", naming the folder that could not be reached or made (links
// resolved), the reason "a file of that name exists" or the system's text, and the walk's
// refusals.
void create_parent_folder(const std::filesystem::path& path);

}  // namespace zub::store
