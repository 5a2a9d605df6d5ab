// EngineHandle: the service's side of the capture engine. It holds the shared objects, the
// sender of the engine's command channel and the join handles of the engine's two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"
#include "capture/engine_commands.hpp"
#include "platform/data_dir.hpp"
#include "platform/named_thread.hpp"

namespace zub::capture {

// How long a caller waits for the engine's answer to a command.
inline constexpr std::chrono::seconds kCommandReplyWait{180};

// Copies share one record. Releasing the last copy runs shutdown() first, so the engine
// thread never outlives every handle. Any thread may use a handle except the engine thread
// itself, which must never hold one (its release would join the thread it runs on).
class EngineHandle {
 public:
  EngineHandle(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
               platform::NamedThread engine_thread, platform::NamedThread cache_writer);

  // The options the engine was started with; connection threads save config.json into its
  // data_dir.
  const platform::EngineOptions& options() const;
  const std::shared_ptr<Cache>& cache() const;
  const std::shared_ptr<LiveRing>& ring() const;
  const std::shared_ptr<SharedParserStats>& stats() const;
  const std::shared_ptr<ConfigStore>& config() const;
  const std::shared_ptr<std::atomic<bool>>& maintenance_flag() const;

  // Sends Shutdown (quietly when the engine has ended already) and waits for "zub-engine" to
  // end, without a time limit. Any number of calls; only the first one joins.
  void shutdown() const;

  // Blocks until "zub-cache-writer" has ended, which it does once every sender of the cache
  // channel is gone: call it after shutdown(). Only the first call joins.
  void join_cache_writer() const;

  // Sends `command` and waits up to `wait` for the reply `reply` belongs to. Throws the engine's
  // CoreError unchanged, or Usb "capture engine is not running" (not sent), Timeout "capture
  // engine did not answer the command in time" (left queued, its late answer dropped), Usb
  // "capture engine stopped" (dropped unanswered).
  nlohmann::json engine_request(EngineCommand command, std::future<EngineAnswer> reply,
                                std::chrono::milliseconds wait) const;

  // Runs `body` on the engine thread (see InspectForTest) and returns its value.
  nlohmann::json inspect_for_test(std::function<nlohmann::json(CaptureEngine&)> body,
                                  std::chrono::milliseconds wait = kCommandReplyWait) const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

}  // namespace zub::capture
