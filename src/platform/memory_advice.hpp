// Hints to the kernel about how memory the process already owns will be used.
#pragma once

#include <cstddef>

namespace zub::platform {

// Ranges smaller than this are left alone: too few pages for the hint to matter.
inline constexpr size_t kHugePageAdviceMin = 8 * 1024 * 1024;

// Asks for the 2 MiB-aligned part of [data, data + size) to be backed by huge pages when it is
// first written, so that filling a fresh buffer of many megabytes takes one page fault per
// 2 MiB instead of one per 4 KiB. Only a hint: a kernel without transparent huge pages, or one
// that refuses, leaves the memory as it was. Never fails, never blocks on I/O.
// Requires: the range is anonymous memory of the caller's (e.g. a large malloc'd buffer).
void advise_huge_pages(void* data, size_t size) noexcept;

}  // namespace zub::platform
