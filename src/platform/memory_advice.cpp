// Memory hints through madvise(2).
#include "platform/memory_advice.hpp"

#include <sys/mman.h>  // madvise, MADV_HUGEPAGE

#include <cstdint>

namespace zub::platform {

namespace {

constexpr uintptr_t kHugePageSize = uintptr_t{2} * 1024 * 1024;

}  // namespace

void advise_huge_pages(void* data, size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  if (size < kHugePageAdviceMin) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const uintptr_t last = (start + size) & ~(kHugePageSize - 1);
  if (last <= first) return;
  // The answer does not matter: without the hint the memory works the same, only slower to fill.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zub::platform
