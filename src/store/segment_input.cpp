// Segment files read for an export, and the watch on a cache folder whose segments vanish.
#include "store/segment_input.hpp"

#include <fcntl.h>   // O_RDONLY
#include <unistd.h>  // read

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "platform/held_folder.hpp"
#include "store/export.hpp"
#include "store/segment_cache.hpp"

namespace zub::store {

namespace {

base::CoreError read_error(const std::filesystem::path& path, int error) {
  const std::error_code code(error, std::generic_category());
  return base::CoreError::io(code, fmt::format("cannot read {}: {}", path.string(), code.message()));
}

// How many names the folder holds now; 0 once it is removed or cannot be read.
size_t name_count(const platform::HeldFolder& folder) {
  try {
    return folder.names().size();
  } catch (const base::CoreError&) {
    return 0;
  }
}

// Whether the folder is being removed, watched as kFolderStillFor says. A clock that stands
// still ends the watch after as many looks as the limit holds ticks.
bool folder_is_going(const platform::HeldFolder& folder, const ExportContext& context) {
  constexpr int64_t kMaxLooks = kFolderWatchLimit / kFolderWatchTick;
  const auto start = context.now();
  auto last_gone = start;
  size_t fewest = name_count(folder);
  for (int64_t look = 0;; ++look) {
    if (folder.removed()) return true;
    const auto now = context.now();
    if (now - last_gone >= kFolderStillFor || now - start >= kFolderWatchLimit || look >= kMaxLooks) return false;
    stop_if_requester_gone(context.requester_gone);
    std::this_thread::sleep_for(kFolderWatchTick);
    if (const size_t count = name_count(folder); count < fewest) {
      fewest = count;
      last_gone = context.now();
    }
  }
}

}  // namespace

SegmentInput::SegmentInput(const SegmentToRead& segment, const ExportContext& context, size_t block_bytes)
    : path_(segment.path), block_bytes_(block_bytes), left_(segment.good_bytes) {
  const platform::HeldFolder& folder = *segment.folder;
  fd_ = folder.open_file(segment.path.filename().string(), O_RDONLY);
  if (fd_) return;
  const int error = errno;
  // Its segments went with it (`rm -rf` under the export): said as the cache says it.
  if (error == ENOENT && folder_is_going(folder, context)) throw cache_folder_gone(folder);
  throw read_error(path_, error);
}

std::span<const uint8_t> SegmentInput::next(std::vector<uint8_t>& block) {
  if (left_ && *left_ == 0) return {};
  const size_t want = left_ ? static_cast<size_t>(std::min<uint64_t>(block_bytes_, *left_)) : block_bytes_;
  block.resize(want);
  for (;;) {
    const ssize_t n = ::read(fd_.get(), block.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw read_error(path_, errno);
    if (left_) *left_ -= static_cast<uint64_t>(n);
    return std::span<const uint8_t>(block.data(), static_cast<size_t>(n));
  }
}

}  // namespace zub::store
