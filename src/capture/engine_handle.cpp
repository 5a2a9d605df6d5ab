// The engine handle: its record, the command request pattern, the engine's shutdown, and the
// operations: each command sent with its own reply channel, the maintenance bracket, and the
// data-out work served on the caller's thread.
#include "capture/engine_handle.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/core_error.hpp"
#include "capture/config_replies.hpp"
#include "capture/maintenance.hpp"
#include "config/config_store.hpp"
#include "store/cache_maintenance.hpp"
#include "store/export.hpp"
#include "store/records_query.hpp"
#include "store/service_files.hpp"

namespace zub::capture {

namespace {

// What giving up on a command the engine has taken comes to.
enum class WhenAbandoned {
  RunsOn,  // it runs to its end on the board
  Undone,  // the engine takes back what it did (a maintenance begin's grant): as never done
};

base::CoreError not_answered_in_time() {
  return base::CoreError(base::ErrorKind::Timeout, "capture engine did not answer the command in time");
}

base::CoreError still_carrying_out() {
  return base::CoreError(base::ErrorKind::Timeout, "capture engine is still carrying out the command");
}

// Waits until `deadline` for the answer to a sent command in ticks, so that a caller who gives
// up is noticed within one tick, and answered before it stops listening, whether its command is
// still queued or already running.
EngineAnswer await_answer(ReplyReceiver& reply, const RequestWait& wait, core::Clock& clock,
                          core::Clock::Instant deadline, std::chrono::milliseconds tick,
                          WhenAbandoned when_abandoned) {
  using std::chrono::milliseconds;
  while (true) {
    const milliseconds left = std::chrono::ceil<milliseconds>(deadline - clock.now());
    if (reply.future().wait_for(std::clamp(left, milliseconds(0), tick)) ==
        std::future_status::ready) {
      break;
    }
    const bool gone = wait.caller_gone && wait.caller_gone();
    if (!gone && clock.now() < deadline) continue;
    const GiveUp outcome = reply.give_up();
    if (outcome == GiveUp::Withdrawn) throw not_answered_in_time();  // it will never run
    // A command cannot be stopped halfway: it runs to its end, its answer unread.
    if (outcome == GiveUp::Abandoned) {
      throw when_abandoned == WhenAbandoned::Undone ? not_answered_in_time() : still_carrying_out();
    }
    break;  // the engine answered just now: its answer is on its way
  }
  try {
    return reply.future().get();
  } catch (const std::future_error&) {
    throw base::CoreError(base::ErrorKind::Usb, "capture engine stopped");
  }
}

}  // namespace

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

  // Sends `command` and waits for its answer on `reply`; see engine_request.
  nlohmann::json request(EngineCommand& command, ReplyReceiver& reply, const RequestWait& wait,
                         WhenAbandoned when_abandoned) {
    // Counted from before the send: however long this thread is kept from running after it,
    // the caller's wait is not overrun.
    core::Clock& clock = *waits.request_clock;
    const core::Clock::Instant deadline = clock.now() + std::min(wait.limit, waits.reply);
    if (!send(command)) throw base::CoreError(base::ErrorKind::Usb, "capture engine is not running");
    EngineAnswer answer = await_answer(reply, wait, clock, deadline, waits.caller_check, when_abandoned);
    if (auto* error = std::get_if<base::CoreError>(&answer)) throw *error;
    return std::get<nlohmann::json>(std::move(answer));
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
const std::shared_ptr<store::Cache>& EngineHandle::cache() const { return record_->objects.cache; }
const std::shared_ptr<store::LiveRing>& EngineHandle::ring() const { return record_->objects.ring; }
const std::shared_ptr<SharedParserStats>& EngineHandle::stats() const { return record_->objects.stats; }
const std::shared_ptr<config::ConfigStore>& EngineHandle::config() const { return record_->objects.config; }
const std::shared_ptr<std::atomic<bool>>& EngineHandle::maintenance_flag() const {
  return record_->objects.maintenance_flag;
}

bool EngineHandle::shutdown() const { return record_->shutdown(); }

bool EngineHandle::join_cache_writer() const { return record_->join_cache_writer(); }

void EngineHandle::cache_maintenance_end() const {
  CommandReply reply = unwithdrawable_reply();
  EngineCommand command = CacheMaintenanceEnd{std::move(reply.sender)};
  {
    std::lock_guard lock(record_->command_mutex);
    if (!record_->command_sender.send(command)) {
      // Nobody will clear it otherwise.
      record_->objects.maintenance_flag->store(false);
      return;
    }
  }
  // Whatever comes, or nothing: the end's reply cannot be withdrawn, so a late end still clears
  // the flag when the engine reaches it.
  reply.receiver.future().wait_for(record_->waits.maintenance_end);
}

void EngineHandle::set_waits_for_test(EngineWaits waits) const { record_->waits = waits; }
const EngineWaits& EngineHandle::waits() const { return record_->waits; }

nlohmann::json EngineHandle::engine_request(EngineCommand command, ReplyReceiver reply, const RequestWait& wait) const {
  return record_->request(command, reply, wait, WhenAbandoned::RunsOn);
}

nlohmann::json EngineHandle::inspect_for_test(std::function<nlohmann::json(CaptureEngine&)> body,
                                              std::chrono::milliseconds wait) const {
  CommandReply reply = withdrawable_reply();
  return engine_request(InspectForTest{std::move(body), std::move(reply.sender)}, std::move(reply.receiver),
                        RequestWait{wait, {}});
}

namespace {

// Fills in the command's reply sender and sends it, waiting as `wait` allows.
template <typename Command>
nlohmann::json ask(const EngineHandle& handle, Command command, const RequestWait& wait) {
  CommandReply reply = withdrawable_reply();
  command.reply_sender = std::move(reply.sender);
  return handle.engine_request(EngineCommand(std::move(command)), std::move(reply.receiver), wait);
}

}  // namespace

nlohmann::json EngineHandle::devices(const RequestWait& wait) const { return ask(*this, Devices{}, wait); }
nlohmann::json EngineHandle::status(std::optional<std::string> serial, const RequestWait& wait) const {
  return ask(*this, Status{std::move(serial), {}}, wait);
}
nlohmann::json EngineHandle::capture_start(StartRequest request, const RequestWait& wait) const {
  return ask(*this, CaptureStart{std::move(request), {}}, wait);
}
nlohmann::json EngineHandle::capture_stop(const RequestWait& wait) const { return ask(*this, CaptureStop{}, wait); }
nlohmann::json EngineHandle::filter_hardware(config::HwFilter filter, const RequestWait& wait) const {
  return ask(*this, FilterHardware{std::move(filter), {}}, wait);
}
nlohmann::json EngineHandle::speed(std::string speed, const RequestWait& wait) const {
  return ask(*this, Speed{std::move(speed), {}}, wait);
}
nlohmann::json EngineHandle::led(config::LedConfig led, const RequestWait& wait) const {
  return ask(*this, Led{std::move(led), {}}, wait);
}
nlohmann::json EngineHandle::io_set(uint8_t mask, const RequestWait& wait) const {
  return ask(*this, IoSet{mask, {}}, wait);
}
nlohmann::json EngineHandle::io_get(const RequestWait& wait) const { return ask(*this, IoGet{}, wait); }
nlohmann::json EngineHandle::probe(std::optional<std::string> serial, double seconds, const RequestWait& wait) const {
  return ask(*this, Probe{std::move(serial), seconds, {}}, wait);
}
nlohmann::json EngineHandle::firmware_upgrade(std::optional<std::string> serial, const RequestWait& wait) const {
  return ask(*this, FirmwareUpgrade{serial.value_or(std::string()), {}}, wait);
}
nlohmann::json EngineHandle::recover(std::optional<std::string> serial, uint8_t level, const RequestWait& wait) const {
  return ask(*this, Recover{std::move(serial), level, {}}, wait);
}
nlohmann::json EngineHandle::timestamp(const RequestWait& wait) const { return ask(*this, Timestamp{}, wait); }
nlohmann::json EngineHandle::counters(const RequestWait& wait) const { return ask(*this, Counters{}, wait); }

nlohmann::json EngineHandle::cache_maintenance_begin_request(const RequestWait& wait) const {
  CommandReply reply = withdrawable_reply();
  EngineCommand command = CacheMaintenanceBegin{std::move(reply.sender)};
  // Given up on once taken, the begin's grant is taken back by the engine (nobody would end it).
  return record_->request(command, reply.receiver, wait, WhenAbandoned::Undone);
}

MaintenanceGuard cache_maintenance_begin(const EngineHandle& handle, const RequestWait& wait) {
  handle.cache_maintenance_begin_request(wait);
  return MaintenanceGuard(handle);
}

nlohmann::json EngineHandle::config_reply() const { return capture::config_reply(*config()); }

nlohmann::json EngineHandle::stats_reply() const { return parser_stats_reply(stats()->snapshot()); }

nlohmann::json EngineHandle::filter_software(std::optional<std::string_view> text) const {
  return capture::filter_software(options().folders->data_dir, *config(), text);
}

store::RecordsSelection EngineHandle::records(const store::RecordsQuery& query) const {
  return select_records(*ring(), *config(), query);
}

nlohmann::json EngineHandle::export_cache(const store::ExportRequest& request, const RequestWait& wait) const {
  const store::ExportFormat format = store::parse_export_format(request.format);
  MaintenanceGuard guard = cache_maintenance_begin(*this, wait);
  const std::shared_ptr<const filter::SavedFilter> saved_filter = config()->saved_filter();
  store::ExportContext context;
  context.service_files = store::service_files(options().data_dir);
  context.requester_gone = wait.caller_gone;
  return store::export_cache(*cache(), *saved_filter, request, format, context);
}

nlohmann::json EngineHandle::cache_clear(const RequestWait& wait) const {
  MaintenanceGuard guard = cache_maintenance_begin(*this, wait);
  const std::shared_ptr<store::LiveRing>& live_ring = ring();
  store::cache_clear(*cache(), [&] { live_ring->clear_ring(); });
  return cache_reply(*cache(), ring_status_json(live_ring->ring_status()));
}

nlohmann::json EngineHandle::cache_config(const config::CacheConfig& config_change) const {
  config::ConfigStore& saved = *config();
  const platform::HeldFolder& data_dir = options().folders->data_dir;
  const auto keep = [&](const config::CacheConfig& c) { saved.update([&](config::CaptureConfig& x) { x.cache = c; }); };
  const std::optional<std::string> save_failure =
      store::cache_config(*cache(), config_change, store::CacheConfigHooks{keep, [&] { return save_config(data_dir, saved); }});
  nlohmann::json reply = cache_reply(*cache(), ring_status_json(ring()->ring_status()));
  config::note_save_failure(reply, save_failure);
  return reply;
}

}  // namespace zub::capture
