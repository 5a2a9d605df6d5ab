// A stuck disk for the process tests: ZUB_TEST_STUCK_CACHE_WRITE names a marker file, and
// while it exists every write of a cache segment blocks for ever, as on a disk that stopped
// answering. Nothing changes without the variable.
#pragma once

#include <memory>

#include "store/segment_file.hpp"

namespace zub::cli {

// The cache's file operations the environment asks for; null: the real file system.
std::shared_ptr<store::SegmentFileOps> segment_ops_from_env();

}  // namespace zub::cli
