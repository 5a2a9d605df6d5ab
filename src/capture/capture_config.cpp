/*
 * Checks the cache size limits and throws a config error at the first one broken, in the order
 * quota floor, segment floor, then segment against quota; a 2 MiB quota with a 4 MiB segment
 * passes both floors and fails the last check.
 */
#include "capture/capture_config.hpp"

#include "base/core_error.hpp"

namespace zub::capture {

namespace {
constexpr uint64_t kMinQuotaBytes = 1'048'576;    // 1 MiB
constexpr uint64_t kMinSegmentBytes = 4'194'304;  // 4 MiB
}  // namespace

void validate_cache_limits(uint64_t quota_bytes, uint64_t segment_bytes) {
  using core::CoreError;
  using core::ErrorKind;
  if (quota_bytes < kMinQuotaBytes) throw CoreError(ErrorKind::Config, "cache quota must be at least 1 MiB");
  if (segment_bytes < kMinSegmentBytes) {
    throw CoreError(ErrorKind::Config, "cache segment must be at least 4 MiB");
  }
  // The segment must fit inside the quota.
  if (segment_bytes > quota_bytes) {
    throw CoreError(ErrorKind::Config, "cache segment must not exceed the cache quota");
  }
}

}  // namespace zub::capture
