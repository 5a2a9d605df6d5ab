// EngineHandle: the service's side of the capture engine. It holds the shared objects, the
// sender of the engine's command channel and the join handles of the engine's two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capture/capture_start.hpp"
#include "capture/capture_stop.hpp"
#include "capture/command_reply.hpp"
#include "capture/engine.hpp"
#include "capture/engine_commands.hpp"
#include "capture/engine_loop.hpp"
#include "config/capture_config.hpp"
#include "core/clock.hpp"
#include "platform/data_dir.hpp"
#include "platform/named_thread.hpp"

namespace zub::store {
struct ExportRequest;
struct RecordsQuery;
struct RecordsSelection;
}

namespace zub::capture {

// The longest a request waits for the engine's answer, counted from its send; its caller's
// limit is at most this.
inline constexpr std::chrono::seconds kCommandReplyWait{180};
// How often a waiting request looks whether its caller has gone or its limit ran out.
inline constexpr std::chrono::milliseconds kCallerCheckInterval{100};
// The maintenance end is short: it only clears a flag.
inline constexpr std::chrono::seconds kMaintenanceEndWait{10};
// Room in the engine's stop beside its capture's: the pause after capture control off and the
// board requests (capture control off, SET_IDLE, the counters) on a board that answers.
inline constexpr std::chrono::milliseconds kEngineStopMargin{3'000};
static_assert(kEngineStopMargin > kShutdownStopPause);
// How long service stop waits for the engine to end: the capture's whole bounded stop and the
// margin, so an engine that ends by itself is not left behind. Past this the engine is left.
inline constexpr std::chrono::milliseconds kEngineJoinWait = kCaptureStopBound + kEngineStopMargin;
// How long service stop waits for the cache writer to store what it still holds, counted from
// the start of the stop: the engine's flush already gave the writer that long.
inline constexpr std::chrono::seconds kCacheWriterJoinWait{10};


// The limits of a handle's waits; tests shorten them.
struct EngineWaits {
  std::chrono::milliseconds reply = kCommandReplyWait;
  std::chrono::milliseconds maintenance_end = kMaintenanceEndWait;
  std::chrono::milliseconds cache_writer_join = kCacheWriterJoinWait;
  std::chrono::milliseconds engine_join = kEngineJoinWait;
  // How often a waiting request looks at its caller and its clock.
  std::chrono::milliseconds caller_check = kCallerCheckInterval;
  // Times the requests' waits. Connection threads read it at once, so a test's clock must
  // allow that while the test moves it.
  std::shared_ptr<core::Clock> request_clock = shared_system_clock();
};

// What one caller allows its command; the caller is answered within it. When the caller gives
// up (its limit ran out, or it has gone), a command still queued is withdrawn and never runs
// ("did not answer the command in time": not done), and one the engine has begun runs to its
// end unwatched ("still carrying out the command").
struct RequestWait {
  // How long the caller waits for the answer, counted from the send (from just before it); the
  // handle's reply wait caps it.
  std::chrono::milliseconds limit = kCommandReplyWait;
  // True once the caller has hung up; looked at every check interval of the handle's waits
  // (kCallerCheckInterval). Empty: it stays.
  std::function<bool()> caller_gone;
};

// Copies share one record. Releasing the last copy runs shutdown() and join_cache_writer()
// first, so the engine thread outlives every handle only when it is stuck past its limit (and
// then owns what it uses). Any thread may use a handle except the engine thread itself, which
// must never hold one (its release would join the thread it runs on).
class EngineHandle {
 public:
  // `cache_writer_ended` becomes ready when the writer's body has returned.
  EngineHandle(platform::EngineOptions options, EngineObjects objects, CommandSender command_sender,
               platform::NamedThread engine_thread, platform::NamedThread cache_writer,
               std::shared_future<void> cache_writer_ended);

  // The options the engine was started with, its folders held; connection threads save
  // config.json into its data directory.
  const platform::EngineOptions& options() const;
  const std::shared_ptr<store::Cache>& cache() const;
  const std::shared_ptr<store::LiveRing>& ring() const;
  const std::shared_ptr<SharedParserStats>& stats() const;
  const std::shared_ptr<config::ConfigStore>& config() const;
  const std::shared_ptr<std::atomic<bool>>& maintenance_flag() const;

  // Sends Shutdown (quietly when the engine has ended already) and waits at most the handle's
  // engine limit for "zub-engine" to end. Returns whether it ended (and was joined); past the
  // limit the engine is left to run alone (it owns its state), so a stop that hangs on the
  // board or the disk cannot hold the service's stop for ever. Any number of calls; only the
  // first one waits, later ones return its answer.
  bool shutdown() const;

  // Waits for "zub-cache-writer" to end, which it does once every sender of the cache channel
  // is gone: call it after shutdown(). The wait ends at the handle's cache writer limit after
  // the first shutdown() began (after this call, without one). Returns whether it ended (and
  // was joined). Past the limit the writer is left to run alone, so a stuck disk cannot hold
  // the service's stop for ever. Only the first call waits.
  bool join_cache_writer() const;

  // Every command operation sends its command and returns the engine's reply, or throws the
  // engine's CoreError or one of the request failures of engine_request, waiting as `wait`
  // allows (by default the handle's reply wait, for a caller that stays).
  nlohmann::json devices(const RequestWait& wait = {}) const;
  nlohmann::json status(std::optional<std::string> serial, const RequestWait& wait = {}) const;
  nlohmann::json capture_start(StartRequest request, const RequestWait& wait = {}) const;
  nlohmann::json capture_stop(const RequestWait& wait = {}) const;
  nlohmann::json filter_hardware(config::HwFilter filter, const RequestWait& wait = {}) const;
  nlohmann::json speed(std::string speed, const RequestWait& wait = {}) const;
  nlohmann::json led(config::LedConfig led, const RequestWait& wait = {}) const;
  nlohmann::json io_set(uint8_t mask, const RequestWait& wait = {}) const;
  nlohmann::json io_get(const RequestWait& wait = {}) const;
  // `seconds`: the service passes 3 when the request gives none.
  nlohmann::json probe(std::optional<std::string> serial, double seconds, const RequestWait& wait = {}) const;
  nlohmann::json timestamp(const RequestWait& wait = {}) const;
  nlohmann::json counters(const RequestWait& wait = {}) const;
  // An absent serial travels as the empty text, which the upgrade refuses.
  nlohmann::json firmware_upgrade(std::optional<std::string> serial, const RequestWait& wait = {}) const;
  nlohmann::json recover(std::optional<std::string> serial, uint8_t level, const RequestWait& wait = {}) const;
  // Sets the maintenance flag through the engine; refused Busy while capturing or during
  // another cache operation. The success value is the engine's {"maintenance": true}; use
  // cache_maintenance_begin (maintenance.hpp) for the guard. A begin its caller gives up on
  // throws Timeout "capture engine did not answer the command in time" and leaves no
  // maintenance, even once the engine took it (the engine then takes its grant back); one the
  // engine answered first is returned, for its guard to end.
  nlohmann::json cache_maintenance_begin_request(const RequestWait& wait = {}) const;
  // Clears the flag through the engine, waiting at most the maintenance end limit; when the
  // engine cannot be reached it clears the flag itself. Reports nothing.
  void cache_maintenance_end() const;

  // Served on the caller's thread from the shared objects.
  nlohmann::json config_reply() const;
  nlohmann::json stats_reply() const;
  nlohmann::json filter_software(std::optional<std::string_view> text) const;
  store::RecordsSelection records(const store::RecordsQuery& query) const;
  // Under cache maintenance, whose begin waits as `wait` allows: a bad format is refused before
  // maintenance begins. The export stops at its next block once `wait.caller_gone` says true
  // (the client closed its connection).
  nlohmann::json export_cache(const store::ExportRequest& request, const RequestWait& wait = {}) const;
  nlohmann::json cache_clear(const RequestWait& wait = {}) const;
  // Needs no maintenance. Throws CoreError (Config) for bad limits, or Busy when a writer
  // stuck on its disk keeps the files; nothing changed either way. Settings that hold but could
  // not be saved add "not_saved" to the reply (config::note_save_failure).
  nlohmann::json cache_config(const config::CacheConfig& config) const;

  // For tests only: shorter waits. Set before any request.
  void set_waits_for_test(EngineWaits waits) const;
  const EngineWaits& waits() const;

  // Sends `command` and waits for the answer on `reply`, the caller's end of the command's
  // reply, until wait.limit (capped by the handle's reply wait) from its send runs out or
  // wait.caller_gone says true. The caller giving up withdraws a command still queued; one the
  // engine has taken cannot be stopped and runs to its end, its answer unread (so does one
  // with an unwithdrawable reply).
  // Throws the engine's CoreError unchanged, or Usb "capture engine is not running" (not sent),
  // Timeout "capture engine did not answer the command in time" (withdrawn and never run),
  // Timeout "capture engine is still carrying out the command" (taken and running on),
  // Usb "capture engine stopped" (dropped unanswered).
  nlohmann::json engine_request(EngineCommand command, ReplyReceiver reply, const RequestWait& wait) const;

  // Runs `body` on the engine thread (see InspectForTest) and returns its value; `wait` is its
  // caller's limit.
  nlohmann::json inspect_for_test(std::function<nlohmann::json(CaptureEngine&)> body,
                                  std::chrono::milliseconds wait = kCommandReplyWait) const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

}  // namespace zub::capture
