// The cache maintenance bracket: while a MaintenanceGuard lives, no capture starts and no
// other cache clear or export runs.
#pragma once

#include "capture/engine_handle.hpp"

namespace zub::capture {

// Ending the guard sends the maintenance end, however its holder leaves.
class [[nodiscard]] MaintenanceGuard {
 public:
  explicit MaintenanceGuard(const EngineHandle& handle) : handle_(&handle) {}
  MaintenanceGuard(MaintenanceGuard&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  MaintenanceGuard(const MaintenanceGuard&) = delete;
  MaintenanceGuard& operator=(const MaintenanceGuard&) = delete;
  MaintenanceGuard& operator=(MaintenanceGuard&&) = delete;
  ~MaintenanceGuard() {
    if (handle_) handle_->cache_maintenance_end();
  }

 private:
  const EngineHandle* handle_;
};

// Asks the engine for maintenance, waiting as `wait` allows: a begin still queued when its
// caller gives up is withdrawn, so it never sets the flag, and one the engine has taken by then
// is abandoned, so the engine clears the flag it set for it. Throws its refusal (Busy "stop
// capture before exporting or clearing the cache", Busy "another cache operation is in
// progress") or a request failure unchanged; no end is sent then.
MaintenanceGuard cache_maintenance_begin(const EngineHandle& handle, const RequestWait& wait = {});

}  // namespace zub::capture
