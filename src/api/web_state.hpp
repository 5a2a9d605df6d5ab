// The request handler's shared state: the engine, the service token, when it was built, the
// dashboard files, the service stop flag and the memory kept for large records replies.
// Read-only after construction but for the flag and the kept memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "api/dashboard_assets.hpp"
#include "capture/engine_handle.hpp"
#include "platform/text_buffer_pool.hpp"

namespace zub::api {

struct WebState {
  // Takes `started` now: uptime counts from here, not from the process start.
  WebState(capture::EngineHandle engine, std::string token, const WebAssets& assets,
           std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<platform::TextBufferPool> reply_buffers)
      : engine(std::move(engine)),
        token(std::move(token)),
        started(std::chrono::steady_clock::now()),
        assets(assets),
        stop(std::move(stop)),
        reply_buffers(std::move(reply_buffers)) {}

  const capture::EngineHandle engine;
  const std::string token;  // 64 lower-case hex digits; never logged
  const std::chrono::steady_clock::time_point started;
  const WebAssets& assets;  // static storage
  // The service's stop flag; the router only ever sets it.
  const std::shared_ptr<std::atomic<bool>> stop;
  // Records replies are written into these buffers and handed back once sent.
  const std::shared_ptr<platform::TextBufferPool> reply_buffers;
};

}  // namespace zub::api
