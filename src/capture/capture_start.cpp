// Capture start, step by step; the first failure is the reply and nothing before it is undone.
#include "capture/capture_start.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "capture/board_selection.hpp"
#include "capture/capture_reader.hpp"
#include "capture/capture_stop.hpp"
#include "capture/engine_loop.hpp"
#include "capture/hw_settings.hpp"
#include "capture/hw_status.hpp"
#include "capture/status_snapshot.hpp"
#include "config/config_store.hpp"
#include "core/discovery.hpp"
#include "core/firmware.hpp"
#include "core/usb_errors.hpp"
#include "store/cache_folder_remake.hpp"

namespace zub::capture {

namespace {

// The settings this capture runs with: request values where given, stored configuration otherwise.
struct EffectiveSettings {
  std::string speed;
  config::HwFilter hw_filter;
  uint8_t io_mask = 0;
  bool live_data = true;
};

// Each field takes the request's value when present, else the stored one. The I/O mask keeps only
// its low two bits, so a requested io of 7 becomes 3. live_data never comes from the configuration
// and defaults to true.
EffectiveSettings effective_settings(const config::CaptureConfig& config, const StartRequest& request) {
  EffectiveSettings settings;
  // A blank speed means "not given"; a given one is used as sent, untrimmed.
  const bool speed_given = request.speed && !base::trim_unicode_space(*request.speed).empty();
  settings.speed = speed_given ? *request.speed : config.speed;
  settings.hw_filter = request.hw_filter ? *request.hw_filter : config.hw_filter;
  settings.io_mask = static_cast<uint8_t>((request.io ? *request.io : config.io_mask) & 0x03);
  settings.live_data = request.live_data.value_or(true);
  return settings;
}

// Throws the device-not-open error when the engine holds no board.
core::Board& open_board_or_refuse(CaptureEngine& engine) {
  if (!engine.board) throw device_not_open_error();
  return *engine.board;
}

// Queues the capture's reads on the IN endpoint, each with its own buffer.
void submit_capture_reads(platform::BulkQueue& bulk_in) {
  // Fills slots 0 through 7. A host error on any submit is mapped to a core error and thrown, and
  // the reads already submitted stay queued.
  for (size_t slot = 0; slot < kCaptureTransfers; ++slot) {
    try {
      bulk_in.submit(slot, kCaptureTransferBytes);
    } catch (const platform::HostError& error) {
      throw core::map_host_error(error);
    }
  }
}

}  // namespace

nlohmann::json start_capture(CaptureEngine& engine, const StartRequest& request) {
  // The refusals come first, in this order: a capture already running, then cache maintenance.
  // Both are Busy errors.
  if (engine.session) throw base::CoreError(base::ErrorKind::Busy, "capture is already running");
  if (engine.maintenance_flag->load()) throw base::CoreError(base::ErrorKind::Busy, "cache maintenance is in progress");
  const config::CaptureConfig config = engine.config->snapshot();
  std::optional<std::string_view> requested;
  if (request.serial) requested = *request.serial;
  const std::string serial = resolve_serial(engine.usb(), *engine.config, requested);
  ensure_device_open(engine, serial);
  // Opening the device can still leave no device summary; capture needs one for the hardware check
  // below.
  if (!engine.device) throw device_not_open_error();
  // Only 0x17xx boards are accepted, and the bcdDevice is shown in four hex digits in the refusal.
  if (!core::is_supported_bcd(engine.device->bcd_device)) {
    throw base::CoreError(base::ErrorKind::Unsupported,
                          fmt::format("device {} reports bcdDevice 0x{:04X}; only 0x17xx hardware is supported; "
                                      "capture is unavailable",
                                      serial, engine.device->bcd_device));
  }
  core::check_firmware_compat(engine.app1_version, serial, "capture");
  core::Board& board = open_board_or_refuse(engine);
  // The identity is stored before check_identity, so one that fails the check is still recorded on
  // the engine.
  engine.identity = ensure_capture_image(board);
  check_identity(*engine.identity);

  const EffectiveSettings settings = effective_settings(config, request);
  validate_hw_filter(settings.hw_filter);
  const bool auto_speed = configure_capture(open_board_or_refuse(engine), settings.speed,
                                            config::parse_speed(settings.speed), settings.hw_filter, settings.io_mask);
  core::BulkEndpoints endpoints = core::open_stream_endpoints(board);
  // Everything up to here fails before the previous capture's ring and statistics are touched.
  submit_capture_reads(*endpoints.in);

  // From here the previous capture's live data is gone, whatever happens next.
  engine.ring->clear_ring();
  engine.stats->store(proto::ParserStats{});
  engine.capture_error.reset();

  // A cache folder deleted under the service is made again for this capture; one that cannot
  // be leaves the capture to the live ring, the cache's last error saying why.
  store::remake_deleted_cache_folder(*engine.cache, engine.options.remake_cache_folder);

  auto reader_stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::optional<std::string>> reader_done;
  std::future<std::optional<std::string>> reader_report = reader_done.get_future();
  // The reader takes the queue and the stop flag. The engine keeps the stop flag and the future
  // for the session.
  CaptureReaderInputs inputs{std::move(endpoints.in), reader_stop,          engine.ring,       engine.cache_sender,
                             engine.stats,            std::move(reader_done), settings.live_data, engine.cache};
  platform::NamedThread reader = spawn_capture_reader(std::move(inputs), engine.environment.reader_options);

  try {
    // The reader is already running when capture is enabled. If enabling fails, the stop flag must
    // be set before the join, or the reader would keep resubmitting and never end. The capture
    // control is then reset and the error goes out as the reply.
    enable_capture(board, auto_speed);
  } catch (const base::CoreError&) {
    reader_stop->exchange(true);
    reader.join();
    reset_capture_control(board);
    throw;
  }
  try {
    // A failed counter read only leaves the counters unknown; the capture still starts.
    engine.last_counters = read_hardware_counters(board);
  } catch (const base::CoreError&) {
    engine.last_counters.reset();
  }
  engine.hardware_error.reset();

  CaptureSession session;
  session.reader_done = std::move(reader_report);
  session.serial = serial;
  session.speed = settings.speed;
  session.started_ms = unix_time_ms();
  session.started_at = engine.clock().now();
  session.reader_stop = std::move(reader_stop);
  session.reader = std::move(reader);
  session.auto_speed = auto_speed;
  engine.session = std::move(session);
  // The counter poll timer starts with the session.
  engine.counters_polled_at = engine.clock().now();

  // The effective settings and serial are stored only once the capture runs. A failed save does
  // not undo the start; it is noted in the status reply.
  engine.config->update([&](config::CaptureConfig& stored) {
    stored.speed = settings.speed;
    stored.hw_filter = settings.hw_filter;
    stored.io_mask = settings.io_mask;
    stored.last_serial = serial;
  });
  const std::optional<std::string> save_failure = save_config(engine.options.folders->data_dir, *engine.config);
  nlohmann::json reply = build_status(engine);
  config::note_save_failure(reply, save_failure);
  return reply;
}

}  // namespace zub::capture
