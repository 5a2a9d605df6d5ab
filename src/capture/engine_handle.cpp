// The engine handle's record, the command request pattern and the engine's shutdown.
#include "capture/engine_handle.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/core_error.hpp"

namespace zub::capture {

struct EngineHandle::Record {
  Record(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
         platform::NamedThread engine_thread, platform::NamedThread cache_writer,
         std::shared_future<void> cache_writer_ended)
      : options(std::move(options)),
        objects(std::move(objects)),
        command_sender(std::move(command_sender)),
        engine_thread(std::move(engine_thread)),
        cache_writer(std::move(cache_writer)),
        cache_writer_ended(std::move(cache_writer_ended)) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() {
    shutdown();
    join_cache_writer();
  }

  // False once the engine's receiver is gone; the command is then left with the caller.
  bool send(EngineCommand& command) {
    std::lock_guard lock(command_mutex);
    return command_sender.send(command);
  }

  bool shutdown() {
    Clock::rep unset = kNoStop;
    (void)stop_started.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
    EngineCommand command = Shutdown{};
    send(command);  // fails quietly once the engine has ended
    std::lock_guard lock(engine_thread_mutex);
    platform::NamedThread thread = std::move(engine_thread);
    if (!thread.joinable()) return engine_ended;
    engine_ended = thread.join_for(waits.engine_join);
    // Stuck: the engine thread owns its state and shares the rest, so it may finish alone;
    // the process's exit ends it otherwise.
    if (!engine_ended) thread.detach();
    return engine_ended;
  }

  bool join_cache_writer() {
    std::lock_guard lock(cache_writer_mutex);
    if (!cache_writer.joinable()) return true;
    const Clock::rep started = stop_started.load();
    const Clock::time_point from = started == kNoStop ? Clock::now() : Clock::time_point(Clock::duration(started));
    const bool ended = !cache_writer_ended.valid() ||
                       cache_writer_ended.wait_until(from + waits.cache_writer_join) == std::future_status::ready;
    platform::NamedThread thread = std::move(cache_writer);
    if (ended) {
      thread.join();
    } else {
      // Stuck on its disk: the writer owns its receiver and holds the cache by a shared
      // pointer, so it may finish alone; the process's exit ends it otherwise.
      thread.detach();
    }
    return ended;
  }

  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNoStop = std::numeric_limits<Clock::rep>::min();

  // Constant after construction.
  const platform::EngineOptions options;
  const EngineObjects objects;
  EngineWaits waits;  // changed only by tests, before any request

  // When the first shutdown began; kNoStop before.
  std::atomic<Clock::rep> stop_started{kNoStop};

  // Guarded by command_mutex, held for one send only.
  std::mutex command_mutex;
  CommandSender command_sender;

  // Guarded by engine_thread_mutex, held across the join so a second shutdown waits for it.
  std::mutex engine_thread_mutex;
  platform::NamedThread engine_thread;
  bool engine_ended = true;  // the first shutdown's answer

  // Guarded by cache_writer_mutex. Unless join_cache_writer took it, the record's release
  // waits for it the same bounded way, after the engine's shutdown.
  std::mutex cache_writer_mutex;
  platform::NamedThread cache_writer;
  const std::shared_future<void> cache_writer_ended;
};

EngineHandle::EngineHandle(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
                           platform::NamedThread engine_thread, platform::NamedThread cache_writer,
                           std::shared_future<void> cache_writer_ended)
    : record_(std::make_shared<Record>(std::move(options), std::move(objects), std::move(command_sender),
                                       std::move(engine_thread), std::move(cache_writer),
                                       std::move(cache_writer_ended))) {}

const platform::EngineOptions& EngineHandle::options() const { return record_->options; }
const std::shared_ptr<Cache>& EngineHandle::cache() const { return record_->objects.cache; }
const std::shared_ptr<LiveRing>& EngineHandle::ring() const { return record_->objects.ring; }
const std::shared_ptr<SharedParserStats>& EngineHandle::stats() const { return record_->objects.stats; }
const std::shared_ptr<ConfigStore>& EngineHandle::config() const { return record_->objects.config; }
const std::shared_ptr<std::atomic<bool>>& EngineHandle::maintenance_flag() const {
  return record_->objects.maintenance_flag;
}

bool EngineHandle::shutdown() const { return record_->shutdown(); }

bool EngineHandle::join_cache_writer() const { return record_->join_cache_writer(); }

void EngineHandle::cache_maintenance_end() const {
  EngineReply reply;
  std::future<EngineAnswer> answer = std::move(reply.future);
  EngineCommand command = CacheMaintenanceEnd{std::move(reply.promise)};
  {
    std::lock_guard lock(record_->command_mutex);
    if (!record_->command_sender.send(command)) {
      // Nobody will clear it otherwise.
      record_->objects.maintenance_flag->store(false);
      return;
    }
  }
  // Whatever comes, or nothing: a late end still clears the flag when the engine reaches it.
  answer.wait_for(record_->waits.maintenance_end);
}

void EngineHandle::set_waits_for_test(EngineWaits waits) const { record_->waits = waits; }
const EngineWaits& EngineHandle::waits() const { return record_->waits; }

nlohmann::json EngineHandle::engine_request(EngineCommand command, std::future<EngineAnswer> reply,
                                            std::chrono::milliseconds wait) const {
  if (!record_->send(command)) throw core::CoreError(core::ErrorKind::Usb, "capture engine is not running");
  if (reply.wait_for(wait) == std::future_status::timeout) {
    throw core::CoreError(core::ErrorKind::Timeout, "capture engine did not answer the command in time");
  }
  EngineAnswer answer;
  try {
    answer = reply.get();
  } catch (const std::future_error&) {
    throw core::CoreError(core::ErrorKind::Usb, "capture engine stopped");
  }
  if (auto* error = std::get_if<core::CoreError>(&answer)) throw *error;
  return std::get<nlohmann::json>(std::move(answer));
}

nlohmann::json EngineHandle::inspect_for_test(std::function<nlohmann::json(CaptureEngine&)> body,
                                              std::chrono::milliseconds wait) const {
  EngineReply reply;
  std::future<EngineAnswer> answer = std::move(reply.future);
  return engine_request(InspectForTest{std::move(body), std::move(reply.promise)}, std::move(answer), wait);
}

}  // namespace zub::capture
