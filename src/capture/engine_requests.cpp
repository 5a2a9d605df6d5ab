// The EngineHandle operations: each command sent with its own reply channel, the maintenance
// bracket, and the data-out work served on the caller's thread.
#include "capture/engine_handle.hpp"

#include <utility>

#include "capture/cache_maintenance.hpp"
#include "capture/config_replies.hpp"
#include "capture/config_store.hpp"
#include "capture/export.hpp"
#include "capture/maintenance.hpp"
#include "capture/records_query.hpp"
#include "capture/service_files.hpp"

namespace zub::capture {

namespace {

// Fills in the command's reply sender and sends it with the ordinary reply wait.
template <typename Command>
nlohmann::json ask(const EngineHandle& handle, Command command) {
  EngineReply reply;
  std::future<EngineAnswer> answer = std::move(reply.future);
  command.reply_sender = std::move(reply.promise);
  return handle.engine_request(EngineCommand(std::move(command)), std::move(answer), handle.waits().reply);
}

}  // namespace

nlohmann::json EngineHandle::devices() const { return ask(*this, Devices{}); }
nlohmann::json EngineHandle::status(std::optional<std::string> serial) const {
  return ask(*this, Status{std::move(serial), {}});
}
nlohmann::json EngineHandle::capture_start(StartRequest request) const {
  return ask(*this, CaptureStart{std::move(request), {}});
}
nlohmann::json EngineHandle::capture_stop() const { return ask(*this, CaptureStop{}); }
nlohmann::json EngineHandle::filter_hardware(HwFilter filter) const {
  return ask(*this, FilterHardware{std::move(filter), {}});
}
nlohmann::json EngineHandle::speed(std::string speed) const { return ask(*this, Speed{std::move(speed), {}}); }
nlohmann::json EngineHandle::led(LedConfig led) const { return ask(*this, Led{std::move(led), {}}); }
nlohmann::json EngineHandle::io_set(uint8_t mask) const { return ask(*this, IoSet{mask, {}}); }
nlohmann::json EngineHandle::io_get() const { return ask(*this, IoGet{}); }
nlohmann::json EngineHandle::probe(std::optional<std::string> serial, double seconds) const {
  return ask(*this, Probe{std::move(serial), seconds, {}});
}
nlohmann::json EngineHandle::firmware_upgrade(std::optional<std::string> serial) const {
  return ask(*this, FirmwareUpgrade{serial.value_or(std::string()), {}});
}
nlohmann::json EngineHandle::recover(std::optional<std::string> serial, uint8_t level) const {
  return ask(*this, Recover{std::move(serial), level, {}});
}
nlohmann::json EngineHandle::timestamp() const { return ask(*this, Timestamp{}); }
nlohmann::json EngineHandle::counters() const { return ask(*this, Counters{}); }
nlohmann::json EngineHandle::cache_maintenance_begin_request() const { return ask(*this, CacheMaintenanceBegin{}); }

MaintenanceGuard cache_maintenance_begin(const EngineHandle& handle) {
  handle.cache_maintenance_begin_request();
  return MaintenanceGuard(handle);
}

nlohmann::json EngineHandle::config_reply() const { return capture::config_reply(*config()); }

nlohmann::json EngineHandle::stats_reply() const { return parser_stats_reply(stats()->snapshot()); }

nlohmann::json EngineHandle::filter_software(std::optional<std::string_view> text) const {
  return capture::filter_software(options().data_dir, *config(), text);
}

RecordsSelection EngineHandle::records(const RecordsQuery& query) const {
  return select_records(*ring(), *config(), query);
}

nlohmann::json EngineHandle::export_cache(const ExportRequest& request, std::function<bool()> requester_gone) const {
  const ExportFormat format = parse_export_format(request.format);
  MaintenanceGuard guard = cache_maintenance_begin(*this);
  const std::shared_ptr<const proto::SavedFilter> saved_filter = config()->saved_filter();
  ExportContext context;
  context.service_files = service_files(options().data_dir);
  context.requester_gone = std::move(requester_gone);
  return capture::export_cache(*cache(), *saved_filter, request, format, context);
}

nlohmann::json EngineHandle::cache_clear() const {
  MaintenanceGuard guard = cache_maintenance_begin(*this);
  const std::shared_ptr<LiveRing>& live_ring = ring();
  capture::cache_clear(*cache(), [&] { live_ring->clear_ring(); });
  return cache_reply(*cache(), ring_status_json(live_ring->ring_status()));
}

nlohmann::json EngineHandle::cache_config(const CacheConfig& config_change) const {
  ConfigStore& store = *config();
  const std::filesystem::path& data_dir = options().data_dir;
  capture::cache_config(
      *cache(), config_change,
      CacheConfigHooks{[&](const CacheConfig& c) { store.update([&](CaptureConfig& x) { x.cache = c; }); },
                       [&] { save_config(data_dir, store); }});
  return cache_reply(*cache(), ring_status_json(ring()->ring_status()));
}

}  // namespace zub::capture
