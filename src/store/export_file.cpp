// Export output files.
#include "store/export_file.hpp"

#include <fcntl.h>     // openat, fcntl
#include <poll.h>      // poll
#include <sys/stat.h>  // fstat, fstatat, stat
#include <unistd.h>    // read, write, ftruncate, geteuid, unlinkat

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "store/destination_path.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"
#include "store/service_files.hpp"

namespace zub::store {

namespace {

using base::CoreError;

// A name that can only be a folder: ending in a slash, or "." or "..".
bool names_folder(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  return name.empty() || name == "." || name == "..";
}

bool is_segment_file(const Cache& cache, const struct stat& target) {
  for (const SegmentToRead& segment : cache.segments_to_read()) {
    struct stat info {};
    if (::fstatat(segment.folder->fd(), segment.path.filename().c_str(), &info, 0) != 0) continue;
    if (info.st_dev == target.st_dev && info.st_ino == target.st_ino) return true;
  }
  return false;
}

CoreError segment_destination_error(const std::filesystem::path& path) {
  return CoreError(base::ErrorKind::Config, fmt::format("export destination `{}` is a cache segment", path.string()));
}

// How often a wait on a pipe destination looks at its requester and its bound.
constexpr std::chrono::milliseconds kPipeWaitTick{100};

// A wait on a pipe destination that takes nothing: whoever waits asks it every tick, and it
// ends the export once the requester has gone or the pipe has taken nothing for the bound.
class PipeStall {
 public:
  explicit PipeStall(const ExportContext& context) : context_(context), since_(context.now()) {}

  // Throws CoreError (Io): connection reset once the requester has gone, timed out past the bound.
  void check() const {
    stop_if_requester_gone(context_.requester_gone);
    if (context_.now() - since_ >= kPipeStallLimit) throw CoreError::io(std::make_error_code(std::errc::timed_out));
  }

 private:
  const ExportContext& context_;
  ExportEpoch::Clock::time_point since_;
};

bool clear_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// An output file opened for writing, whether this open created it, and the name it has in the
// folder it was opened in (no folder: the target's held one), by which a refused new file goes.
struct OpenedOutput {
  platform::UniqueFd fd;
  bool created;
  platform::UniqueFd folder;
  std::string name;
};

// Opens `path` for writing so that no name another user put there decides where the export
// goes: its folder is reached by DestinationWalk, its last name is opened without following it
// and judged, the file opened is judged again, and a symlink is followed by hand, its target's
// folder reached by the same walk. In a folder others may write, a name that is not the
// exporter's is refused.
// Opened without O_TRUNC, so that the checks run before anything is cut, and without blocking:
// a FIFO without a reader fails with ENXIO at once instead of waiting where nothing can end it.
// Empty, errno ENXIO, for such a FIFO. Throws CoreError (Io): write_error, the walk's refusals
// or planted_name_error.
std::optional<OpenedOutput> try_open_output(const std::filesystem::path& path) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  DestinationWalk walk(path);
  WalkedFolder folder = *walk.folder_of_destination(DestinationWalk::Mode::Fail);
  std::string name = path.filename().string();
  for (;;) {
    struct stat place {};
    if (::fstat(folder.fd.get(), &place) != 0) throw write_error(path, errno);
    const bool shared = others_may_write(place);
    // O_EXCL tells whether the file is new, and so whether a refusal may remove it.
    platform::UniqueFd fd(::openat(folder.fd.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd) return OpenedOutput{std::move(fd), true, std::move(folder.fd), std::move(name)};
    if (errno != EEXIST) throw write_error(path, errno);
    const platform::UniqueFd found(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found && errno == ENOENT) {
      walk.step();  // removed meanwhile: made anew
      continue;
    }
    struct stat info {};
    if (!found || ::fstat(found.get(), &info) != 0) throw write_error(path, errno);
    if (S_ISDIR(info.st_mode)) throw write_error(path, EISDIR);
    if (shared && info.st_uid != ::geteuid()) throw planted_name_error(path, "it", info.st_uid);
    if (S_ISLNK(info.st_mode)) {
      const std::filesystem::path target = walk.read_link(found);
      if (names_folder(target)) throw write_error(path, EISDIR);
      // A relative target is taken from the link's own folder.
      folder = *walk.walk(std::move(folder), target.parent_path(), DestinationWalk::Mode::Fail);
      name = target.filename().string();
      continue;
    }
    fd.reset(::openat(folder.fd.get(), name.c_str(), kFlags));
    if (!fd) {
      if (errno == ENXIO && S_ISFIFO(info.st_mode)) return std::nullopt;
      if (errno != ENOENT && errno != ELOOP) throw write_error(path, errno);
      walk.step();  // swapped meanwhile: looked at again
      continue;
    }
    // The decision holds for the file opened, whatever the name led to a moment before.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw write_error(path, errno);
    if (shared && opened.st_uid != ::geteuid()) throw planted_name_error(path, "it", opened.st_uid);
    return OpenedOutput{std::move(fd), false, std::move(folder.fd), std::move(name)};
  }
}

// A new file in the held folder: nothing else can be there under a fresh name.
OpenedOutput open_output_in(const platform::HeldFolder& folder, const std::filesystem::path& path) {
  platform::UniqueFd fd = folder.open_file(path.filename().string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) throw write_error(path, errno);
  return OpenedOutput{std::move(fd), true, platform::UniqueFd(), path.filename().string()};
}

// Waits for a FIFO's reader as PipeStall says. Throws CoreError (Io): try_open_output's, or
// PipeStall's.
OpenedOutput open_output(const std::filesystem::path& path, const ExportContext& context) {
  // Such a name would be opened as a folder whether or not one is there.
  if (names_folder(path)) throw write_error(path, EISDIR);
  std::optional<PipeStall> stall;
  for (;;) {
    if (std::optional<OpenedOutput> opened = try_open_output(path)) return std::move(*opened);
    if (!stall) stall.emplace(context);
    stall->check();
    // No event tells a writer that a reader has come: only another open can.
    std::this_thread::sleep_for(kPipeWaitTick);
  }
}

// Removes the file the export created in `folder` and then refused, unless the name now leads
// elsewhere.
void remove_if_still(int folder, const std::string& name, const struct stat& opened) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == opened.st_dev &&
      info.st_ino == opened.st_ino) {
    ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

void refuse_destination_path(const std::filesystem::path& path) {
  if (names_folder(path)) return;
  DestinationWalk walk(path);
  std::optional<WalkedFolder> folder = walk.folder_of_destination(DestinationWalk::Mode::Look);
  std::string name = path.filename().string();
  while (folder) {
    struct stat place {};
    struct stat info {};
    const platform::UniqueFd found(::openat(folder->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // A folder is said to be one by the open.
    if (!found || ::fstat(found.get(), &info) != 0 || ::fstat(folder->fd.get(), &place) != 0) return;
    if (S_ISDIR(info.st_mode)) return;
    if (others_may_write(place) && info.st_uid != ::geteuid()) throw planted_name_error(path, "it", info.st_uid);
    if (!S_ISLNK(info.st_mode)) return;
    const std::filesystem::path target = walk.read_link(found);
    if (names_folder(target)) return;
    folder = walk.walk(std::move(*folder), target.parent_path(), DestinationWalk::Mode::Look);
    name = target.filename().string();
  }
}

void refuse_segment_destination(const Cache& cache, const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if (is_segment_file(cache, info)) throw segment_destination_error(path);
}

ExportOutput::ExportOutput(const Cache& cache, const ExportTarget& target, const ExportContext& context) {
  const std::filesystem::path& path = target.path;
  OpenedOutput opened = target.folder ? open_output_in(*target.folder, path) : open_output(path, context);
  fd_ = std::move(opened.fd);
  struct stat info {};
  try {
    if (::fstat(fd_.get(), &info) != 0) throw write_error(path, errno);
    // Checked on the very file that will be written, before it is cut: a segment or a service
    // file must not lose a byte before it is recognised, however its name was swapped.
    if (is_segment_file(cache, info)) throw segment_destination_error(path);
    refuse_service_file(context.service_files, *cache.folder(), path, info);
    // Only a file with contents is cut: on some file systems (ext4) cutting even an empty file
    // makes the close start writing the whole new contents back at once.
    if (info.st_size != 0 && ::ftruncate(fd_.get(), 0) != 0) throw write_error(path, errno);
    // Only a pipe is written without blocking, so that its waits can end; anything else is
    // written as it always was.
    pipe_ = S_ISFIFO(info.st_mode);
    if (!pipe_ && !clear_non_blocking(fd_.get())) throw write_error(path, errno);
  } catch (const CoreError&) {
    fd_.reset();
    if (opened.created) remove_if_still(opened.folder ? opened.folder.get() : target.folder->fd(), opened.name, info);
    throw;
  }
  path_ = path;
  context_ = &context;
  buffer_.reserve(kExportBufferBytes + kExportBufferBytes / 4);
}

void ExportOutput::write_fully(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (pipe_ && errno == EAGAIN) {
        wait_until_pipe_takes();
        continue;
      }
      throw write_error(path_, errno);
    }
    if (n == 0) throw write_error(path_, EIO);
    data += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
}

void ExportOutput::wait_until_pipe_takes() {
  const PipeStall stall(*context_);
  for (;;) {
    // Room in the pipe, or an error the next write reports, wakes it at once.
    pollfd entry{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(kPipeWaitTick.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw write_error(path_, errno);
    stall.check();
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
  // A file whose last name went while it was written (`rm -rf` of its folder) holds the export
  // where nobody can reach it; a pipe's bytes reached its reader all the same.
  struct stat info {};
  const bool unnamed = !pipe_ && ::fstat(fd_.get(), &info) == 0 && info.st_nlink == 0;
  if (const int error = fd_.close(); error != 0) throw write_error(path_, error);
  if (unnamed) {
    throw CoreError::io(std::make_error_code(std::errc::no_such_file_or_directory),
                        fmt::format("{} was removed while it was written", path_.string()));
  }
}

void create_parent_folder(const std::filesystem::path& path) {
  // The parent of "out/" would be the folder "out" itself; opening refuses such a name instead.
  if (names_folder(path)) return;
  DestinationWalk(path).folder_of_destination(DestinationWalk::Mode::Make);
}

}  // namespace zub::store
