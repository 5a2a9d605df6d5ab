// The engine handle's record, the command request pattern and the engine's shutdown.
#include "capture/engine_handle.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/core_error.hpp"

namespace zub::capture {

struct EngineHandle::Record {
  Record(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
         platform::NamedThread engine_thread, platform::NamedThread cache_writer)
      : options(std::move(options)),
        objects(std::move(objects)),
        command_sender(std::move(command_sender)),
        engine_thread(std::move(engine_thread)),
        cache_writer(std::move(cache_writer)) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { shutdown(); }

  // False once the engine's receiver is gone; the command is then left with the caller.
  bool send(EngineCommand& command) {
    std::lock_guard lock(command_mutex);
    return command_sender.send(command);
  }

  void shutdown() {
    EngineCommand command = Shutdown{};
    send(command);  // fails quietly once the engine has ended
    std::lock_guard lock(engine_thread_mutex);
    platform::NamedThread thread = std::move(engine_thread);
    if (thread.joinable()) thread.join();
  }

  // Constant after construction.
  const platform::EngineOptions options;
  const EngineObjects objects;

  // Guarded by command_mutex, held for one send only.
  std::mutex command_mutex;
  CommandSender command_sender;

  // Guarded by engine_thread_mutex, held across the join so a second shutdown waits for it.
  std::mutex engine_thread_mutex;
  platform::NamedThread engine_thread;

  // Guarded by cache_writer_mutex. Unless join_cache_writer joined it, the record's release
  // detaches it, and it ends on its own once its senders are gone.
  std::mutex cache_writer_mutex;
  platform::NamedThread cache_writer;
};

EngineHandle::EngineHandle(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
                           platform::NamedThread engine_thread, platform::NamedThread cache_writer)
    : record_(std::make_shared<Record>(std::move(options), std::move(objects), std::move(command_sender),
                                       std::move(engine_thread), std::move(cache_writer))) {}

const platform::EngineOptions& EngineHandle::options() const { return record_->options; }
const std::shared_ptr<Cache>& EngineHandle::cache() const { return record_->objects.cache; }
const std::shared_ptr<LiveRing>& EngineHandle::ring() const { return record_->objects.ring; }
const std::shared_ptr<SharedParserStats>& EngineHandle::stats() const { return record_->objects.stats; }
const std::shared_ptr<ConfigStore>& EngineHandle::config() const { return record_->objects.config; }
const std::shared_ptr<std::atomic<bool>>& EngineHandle::maintenance_flag() const {
  return record_->objects.maintenance_flag;
}

void EngineHandle::shutdown() const { record_->shutdown(); }

void EngineHandle::join_cache_writer() const {
  std::lock_guard lock(record_->cache_writer_mutex);
  platform::NamedThread thread = std::move(record_->cache_writer);
  if (thread.joinable()) thread.join();
}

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
