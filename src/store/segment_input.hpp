// An export's reading of the cache's segment files: each opened by its name in the held cache
// folder and read block by block no further than its good bytes, and a segment that vanished
// told apart from its whole folder being removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zub::store {

struct ExportContext;
struct SegmentToRead;

// Segments are read in blocks of this size.
inline constexpr size_t kExportReadBytes = 256 * 1024;

// A segment that vanished may be the start of its folder's removal: `rm -rf` removes the files
// first and the folder last. The folder is watched while names keep going from it, until it is
// gone or no name has gone for kFolderStillFor (a segment removed alone, or by the quota), at
// most kFolderWatchLimit; both on the export's clock, looked at every kFolderWatchTick.
inline constexpr std::chrono::milliseconds kFolderWatchTick{10};
inline constexpr std::chrono::milliseconds kFolderStillFor{300};
inline constexpr std::chrono::milliseconds kFolderWatchLimit{10'000};

class SegmentInput {
 public:
  // Opens the segment in the cache folder it was listed in. Throws CoreError:
  // cache_folder_gone() when it is missing because that folder is being deleted (or was), else
  // Io "cannot read {path}: {reason}" with the system's text.
  SegmentInput(const SegmentToRead& segment, const ExportContext& context, size_t block_bytes = kExportReadBytes);

  // The next block, empty at the end of its good bytes; valid until the next call. Throws
  // CoreError (Io) "cannot read {path}: {reason}".
  std::span<const uint8_t> next(std::vector<uint8_t>& block);

 private:
  std::filesystem::path path_;  // for messages
  platform::UniqueFd fd_;
  size_t block_bytes_;
  std::optional<uint64_t> left_;  // none: read to the end (the active segment)
};

}  // namespace zub::store
