// Assembling the status snapshot from the engine's state and its shared objects.
#include "capture/status_snapshot.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/hex.hpp"
#include "capture/board_selection.hpp"
#include "capture/hw_status.hpp"
#include "config/config_json.hpp"
#include "core/discovery.hpp"
#include "core/firmware.hpp"

namespace zub::capture {

namespace {

// Absent text becomes JSON null, not an empty string, so a reader can tell that no message was set
// apart from a message that is empty.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Two uppercase hex digits after a 0x prefix, so 10 becomes "0x0A" and 255 becomes "0xFF".
std::string hex_byte(uint8_t value) { return fmt::format("0x{:02X}", value); }

// The board verdict compares only board_id and magic with fixed values. It is reported as board_ok
// and is also the first condition that image_kind requires.
bool board_and_magic_ok(const core::HardwareIdentity& identity) {
  return identity.board_id == 0x55 && identity.magic == 0xA5;
}

// Every common check must pass before module_id is examined: board and magic, both win_id bytes
// and scratch_ok. After that, module_id picks "capture" or "device". A device module whose
// module_version is not 1 falls through to "unknown", as does anything else.
std::string_view image_kind(const core::HardwareIdentity& identity) {
  const bool common = board_and_magic_ok(identity) && identity.win_id[0] == 0x5A && identity.win_id[1] == 0xA5 &&
                      identity.scratch_ok;
  if (!common) return "unknown";
  if (identity.module_id[0] == 0x43 && identity.module_id[1] == 0x02) return "capture";
  if (identity.module_id[0] == 0x44 && identity.module_id[1] == 0x4D && identity.module_version == 1) return "device";
  return "unknown";
}

// For the board the engine already has open (matched by serial), the version comes from the
// engine's cached app1_version. Any other board is probed over USB. An unsupported bcd_device
// skips both, so the version stays empty.
nlohmann::json device_json(CaptureEngine& engine, const core::DeviceSummary& device) {
  const bool supported = core::is_supported_bcd(device.bcd_device);
  std::optional<core::FirmwareVersion> version;
  if (supported) {
    if (engine.board && engine.board->summary().serial == device.serial) {
      version = engine.app1_version;
    } else {
      version = core::probe_firmware_version(engine.usb(), device, engine.clock());
    }
  }
  const nlohmann::json firmware =
      core::firmware_status_json(core::build_firmware_status(supported, version, device.serial));
  std::optional<std::string> firmware_error;
  // A failed identity check becomes text in firmware_error instead of propagating, so a board with
  // a bad identity still yields a status object. The check runs only for supported devices that
  // have an identity.
  if (supported && engine.identity) {
    try {
      check_identity(*engine.identity);
    } catch (const base::CoreError& error) {
      firmware_error = base::core_error_text(error);
    }
  }
  nlohmann::json object = nlohmann::json::object();
  object["serial"] = device.serial;
  object["supported"] = supported;
  object["bcd_device"] = fmt::format("0x{:04X}", device.bcd_device);
  object["summary"] = core::device_summary_json(device);
  object["identity"] = engine.identity ? identity_json(*engine.identity) : nlohmann::json(nullptr);
  object["firmware"] = firmware;
  // The same firmware object appears under a second key.
  object["mcu"] = firmware;
  object["firmware_error"] = text_or_null(firmware_error);
  return object;
}

nlohmann::json summary_json(const CaptureSummary& summary) {
  return nlohmann::json{{"serial", summary.serial},
                        {"started_ms", summary.started_ms},
                        {"ended_ms", summary.ended_ms},
                        {"reason", summary.reason},
                        {"stats", proto::parser_stats_json(summary.stats)}};
}

// Every field starts in its idle shape, with nulls and running false. A live session then
// overwrites them and sets error to null, so a capture_error left over from before is not shown
// while a capture runs. The stats come from the caller's snapshot.
nlohmann::json capture_json(CaptureEngine& engine, const proto::ParserStats& stats) {
  nlohmann::json object = nlohmann::json::object();
  object["running"] = false;
  object["serial"] = nullptr;
  object["speed"] = nullptr;
  object["auto"] = nullptr;
  object["started_ms"] = nullptr;
  object["elapsed_s"] = nullptr;
  object["stats"] = proto::parser_stats_json(stats);
  object["hardware"] = engine.last_counters ? hardware_counters_json(*engine.last_counters) : nlohmann::json(nullptr);
  object["hardware_error"] = text_or_null(engine.hardware_error);
  object["last"] = engine.last_summary ? summary_json(*engine.last_summary) : nlohmann::json(nullptr);
  object["error"] = text_or_null(engine.capture_error);
  if (engine.session) {
    const CaptureSession& session = *engine.session;
    object["running"] = true;
    object["serial"] = session.serial;
    object["speed"] = session.speed;
    object["auto"] = session.auto_speed;
    object["started_ms"] = session.started_ms;
    const auto elapsed = engine.clock().now() - session.started_at;
    // A clock reading earlier than started_at gives 0 rather than a negative value. Otherwise the
    // duration is converted to fractional seconds, so 1500 ms elapsed gives 1.5.
    const double seconds = elapsed.count() < 0 ? 0.0 : std::chrono::duration<double>(elapsed).count();
    // A non-finite value is written as null instead of as a number.
    object["elapsed_s"] = std::isfinite(seconds) ? nlohmann::json(seconds) : nlohmann::json(nullptr);
    object["error"] = nullptr;
  }
  return object;
}

}  // namespace

// Byte fields are rendered as 0x-prefixed uppercase hex, while win_id and module_id go through
// hex_lower.
nlohmann::json identity_json(const core::HardwareIdentity& identity) {
  nlohmann::json object = nlohmann::json::object();
  object["board_id"] = hex_byte(identity.board_id);
  object["logic_version"] = hex_byte(identity.logic_version);
  object["magic"] = hex_byte(identity.magic);
  object["win_bitmap"] = hex_byte(identity.win_bitmap);
  object["module_bitmap"] = hex_byte(identity.module_bitmap);
  object["win_id"] = base::hex_lower(identity.win_id);
  object["module_id"] = base::hex_lower(identity.module_id);
  object["win_version"] = identity.win_version;
  object["module_version"] = identity.module_version;
  object["scratch_ok"] = identity.scratch_ok;
  object["board_ok"] = board_and_magic_ok(identity);
  // capture_version reports module_id's second byte whenever the first byte matches the capture
  // prefix. device_version needs both device bytes and reports module_version, without the
  // module_version == 1 test that image_kind applies.
  object["capture_version"] =
      identity.module_id[0] == 0x43 ? nlohmann::json(identity.module_id[1]) : nlohmann::json(nullptr);
  object["device_version"] = identity.module_id[0] == 0x44 && identity.module_id[1] == 0x4D
                                 ? nlohmann::json(identity.module_version)
                                 : nlohmann::json(nullptr);
  object["firmware"] = image_kind(identity);
  return object;
}

// Each shared object is copied once up front under its own lock, and the document is then built
// from those copies. Sections can therefore reflect slightly different moments.
nlohmann::json build_status(CaptureEngine& engine) {
  const config::CaptureConfig config = engine.config->snapshot();
  const proto::ParserStats stats = engine.stats->snapshot();
  const nlohmann::json ring = ring_status_json(engine.ring->ring_status());
  const nlohmann::json cache = cache_status_json(engine.cache->cache_status());

  nlohmann::json devices = nlohmann::json::array();
  // A failure part way through also drops the boards already added, so the list is either the full
  // enumeration or empty.
  try {
    for (const core::DeviceSummary& summary : core::list_boards(engine.usb())) {
      devices.push_back(core::device_summary_json(summary));
    }
  } catch (const base::CoreError&) {
    devices = nlohmann::json::array();  // an enumeration failure lists nothing
  }

  nlohmann::json status = nlohmann::json::object();
  status["device"] = engine.device ? device_json(engine, *engine.device) : nlohmann::json(nullptr);
  status["device_error"] = text_or_null(engine.device_error);
  status["devices"] = std::move(devices);
  status["capture"] = capture_json(engine, stats);
  status["cache"] = cache;
  status["ring"] = ring;
  status["config"] = capture_config_json(config);
  status["maintenance"] = engine.maintenance_flag->load();
  return status;
}

}  // namespace zub::capture
