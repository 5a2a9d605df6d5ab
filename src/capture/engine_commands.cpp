// Dispatch of the engine's commands and the sending of their replies, with the commands
// about boards, the timestamp, the counters and cache maintenance.
#include "capture/engine_commands.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "capture/board_selection.hpp"
#include "capture/board_service.hpp"
#include "capture/capture_stop.hpp"
#include "capture/engine_settings.hpp"
#include "capture/hw_registers.hpp"
#include "capture/hw_status.hpp"
#include "capture/status_snapshot.hpp"
#include "core/discovery.hpp"
#include "core/firmware.hpp"
#include "core/registers.hpp"

namespace zub::capture {

namespace {

// Runs `handling` for its value or its CoreError. Anything else escaping is left to the
// thread's own report; the broken promise then tells the caller the engine stopped.
template <typename Handling>
EngineAnswer answer_of(Handling&& handling) {
  // The value stays null until handling returns.
  nlohmann::json value;
  try {
    value = handling();
  } catch (const base::CoreError& error) {
    return EngineAnswer(error);
  }
  return EngineAnswer(std::move(value));
}

// Answers with what `handling` gives; an answer whose caller has given up goes unread.
template <typename Handling>
void reply_with(ReplySender& reply, Handling&& handling) {
  // The bool from set_value is ignored: an abandoned answer is simply dropped. begin_maintenance,
  // which must act on an abandoned grant, calls set_value itself.
  reply.set_value(answer_of(std::forward<Handling>(handling)));
}

base::CoreError no_device_open() { return base::CoreError(base::ErrorKind::Usb, "no device open"); }

nlohmann::json devices_reply(CaptureEngine& engine) {
  const std::vector<core::DeviceSummary> boards = core::list_boards(engine.usb());
  nlohmann::json devices = nlohmann::json::array();
  uint64_t unsupported = 0;
  uint64_t upgrade_required = 0;
  for (const core::DeviceSummary& summary : boards) {
    // Only boards with a supported bcd_device are probed; the others reach build_firmware_status
    // with no version.
    const bool supported = core::is_supported_bcd(summary.bcd_device);
    std::optional<core::FirmwareVersion> version;
    if (supported) {
      // For the board the engine already holds open, the stored app1_version is reused instead of
      // probing it again.
      if (engine.board && engine.board->summary().serial == summary.serial) {
        version = engine.app1_version;
      } else {
        version = core::probe_firmware_version(engine.usb(), summary, engine.clock());
      }
    }
    const core::FirmwareStatus firmware = core::build_firmware_status(supported, version, summary.serial);
    // A board can count in both totals. For example, three boards, one Unsupported and one needing
    // an upgrade, give {"unsupported": 1, "upgrade_required": 1}.
    if (firmware.status == core::FirmwareState::Unsupported) ++unsupported;
    if (firmware.upgrade_required) ++upgrade_required;
    nlohmann::json device = core::device_summary_json(summary);
    device["firmware"] = core::firmware_status_json(firmware);
    devices.push_back(std::move(device));
  }
  nlohmann::json reply = nlohmann::json::object();
  // count includes every listed board, supported or not.
  reply["count"] = boards.size();
  reply["devices"] = std::move(devices);
  // open is null when no board is open.
  reply["open"] = engine.board ? nlohmann::json(engine.board->summary().serial) : nlohmann::json(nullptr);
  reply["summary"] = {{"unsupported", unsupported}, {"upgrade_required", upgrade_required}};
  return reply;
}

nlohmann::json status_reply(CaptureEngine& engine, const std::optional<std::string>& serial) {
  std::optional<std::string> requested;
  // A blank or whitespace-only serial counts as none, so resolve_serial is left to choose the
  // board.
  if (serial) {
    const std::string_view trimmed = base::trim_unicode_space(*serial);
    if (!trimmed.empty()) requested = std::string(trimmed);
  }
  if (engine.session) {
    // While capturing, only the session's own serial or none is accepted. For example, running on
    // "A", a request for "B" is Busy and no board is touched.
    if (requested && *requested != engine.session->serial) {
      throw base::CoreError(base::ErrorKind::Busy, fmt::format("capture is running on {}, stop it before selecting {}",
                                                               engine.session->serial, *requested));
    }
    // An accepted request during a capture clears any older selection error.
    engine.device_error.reset();
    return build_status(engine);
  }
  // Selection and open failures are not thrown. They are kept in device_error and the snapshot is
  // still returned, so outside a capture Status only fails if build_status does.
  try {
    std::optional<std::string_view> wanted;
    if (requested) wanted = *requested;
    const std::string chosen = resolve_serial(engine.usb(), *engine.config, wanted);
    // The board is opened only when none is open or the open one has another serial.
    if (!(engine.board && engine.board->summary().serial == chosen)) ensure_device_open(engine, chosen);
    engine.device_error.reset();
  } catch (const base::CoreError& error) {
    engine.device_error = base::core_error_text(error);
  }
  return build_status(engine);
}

nlohmann::json timestamp_reply(CaptureEngine& engine) {
  if (!engine.board) throw no_device_open();
  // Needs an open board, else Usb "no device open".
  const std::vector<uint8_t> bytes = core::read_indirect(*engine.board, kTimestamp, kTimestampBytes);
  uint64_t ticks = 0;
  // Bytes 0..6 form a little-endian tick count. For example, bytes 0x10, 0x02, then zeros give 16
  // + 512 = 528 ticks, so ts_us is 528 / 60 = 8.8.
  for (size_t i = 0; i < 7; ++i) ticks |= static_cast<uint64_t>(bytes.at(i)) << (8 * i);
  // Byte 7 is reported on its own as usage and is not part of ts.
  return nlohmann::json{
      {"ts", ticks}, {"ts_us", static_cast<double>(ticks) / 60.0}, {"usage", bytes.at(7)}};
}

nlohmann::json counters_reply(CaptureEngine& engine) {
  if (!engine.board) throw no_device_open();
  // If the read throws, last_counters keeps its previous value; on success the stored copy is
  // replaced.
  const HardwareCounters counters = read_hardware_counters(*engine.board);
  engine.last_counters = counters;
  // The parser statistics come from one copy taken under the statistics' own lock.
  const proto::ParserStats stats = engine.stats->snapshot();
  return nlohmann::json{{"hardware", hardware_counters_json(counters)},
                        {"parser", proto::parser_stats_json(stats)},
                        {"running", engine.session.has_value()}};
}

nlohmann::json maintenance_begin_reply(CaptureEngine& engine) {
  // This check runs before the flag is touched, so a refusal during a capture leaves the flag as
  // it was.
  if (engine.session) {
    throw base::CoreError(base::ErrorKind::Busy, "stop capture before exporting or clearing the cache");
  }
  // exchange sets the flag and returns its old value. If another holder already set it, the flag
  // stays true for that holder and this request is refused.
  if (engine.maintenance_flag->exchange(true)) {
    throw base::CoreError(base::ErrorKind::Busy, "another cache operation is in progress");
  }
  return nlohmann::json{{"maintenance", true}};
}

// A grant whose caller gave up while the engine was on it would never be ended, and would
// refuse every later capture, upgrade and cache operation: it is taken back.
void begin_maintenance(CaptureEngine& engine, ReplySender& reply) {
  EngineAnswer answer = answer_of([&] { return maintenance_begin_reply(engine); });
  // Only a JSON answer means this request set the flag; a refusal must not clear a flag it does
  // not own.
  const bool granted = std::holds_alternative<nlohmann::json>(answer);
  // If the caller abandoned the command, nobody will ever send the end, so the grant is cleared
  // here.
  if (!reply.set_value(std::move(answer)) && granted) engine.maintenance_flag->exchange(false);
}

nlohmann::json maintenance_end_reply(CaptureEngine& engine) {
  // The flag is cleared whether or not it was set, so repeating the end is harmless. This runs
  // before set_value, so it takes effect even when the caller has abandoned the command.
  engine.maintenance_flag->exchange(false);
  return nlohmann::json{{"maintenance", false}};
}

// The board service commands see the engine through its site, built afresh per command.
BoardServiceSite board_service_site(CaptureEngine& engine) {
  BoardServiceSite site(BoardServiceState{engine.board, engine.device, engine.identity, engine.app1_version,
                                          engine.last_counters, engine.hardware_error, engine.device_error},
                        engine.usb(), engine.clock());
  // capturing and maintenance are read once, when the site is built; building it per command gives
  // the values at that command's start.
  site.capturing = engine.session.has_value();
  site.maintenance = engine.maintenance_flag->load();
  // These callbacks capture the engine by reference, so the site must not outlive the command.
  site.resolve_serial = [&engine](std::optional<std::string_view> serial) {
    return resolve_serial(engine.usb(), *engine.config, serial);
  };
  site.ensure_device_open = [&engine](const std::string& serial) { ensure_device_open(engine, serial); };
  site.ensure_capture_image = [](core::Board& board) { return ensure_capture_image(board); };
  return site;
}

}  // namespace

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  // Made with the generic platform channel over EngineCommand.
  return platform::make_command_channel<EngineCommand>();
}

void handle_command(CaptureEngine& engine, EngineCommand command) {
  // The first visit only claims the command. Shutdown carries no reply and is always taken.
  const bool taken = std::visit(
      [](auto& cmd) {
        if constexpr (std::is_same_v<std::decay_t<decltype(cmd)>, Shutdown>) {
          return true;
        } else {
          return cmd.reply_sender.take();
        }
      },
      command);
  if (!taken) return;  // its caller was told it timed out: it must not run
  // The test hook sees the engine after the claim and before the stale board handle is dropped.
  if (engine.environment.after_take_for_test) engine.environment.after_take_for_test(engine);
  // A handle that saw the board go is never used again; the command reopens the board if it
  // needs one.
  drop_disconnected_board(engine);
  // Shutdown does nothing and sends no reply in this function.
  std::visit(
      [&engine](auto& cmd) {
        using Command = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<Command, Shutdown>) {
          return;
        } else if constexpr (std::is_same_v<Command, Devices>) {
          reply_with(cmd.reply_sender, [&] { return devices_reply(engine); });
        } else if constexpr (std::is_same_v<Command, Status>) {
          reply_with(cmd.reply_sender, [&] { return status_reply(engine, cmd.serial); });
        } else if constexpr (std::is_same_v<Command, CaptureStart>) {
          reply_with(cmd.reply_sender, [&] { return start_capture(engine, cmd.request); });
        } else if constexpr (std::is_same_v<Command, CaptureStop>) {
          reply_with(cmd.reply_sender, [&] { return capture_stop_command(engine); });
        } else if constexpr (std::is_same_v<Command, FilterHardware>) {
          reply_with(cmd.reply_sender, [&] { return filter_hardware_reply(engine, cmd.filter); });
        } else if constexpr (std::is_same_v<Command, Speed>) {
          reply_with(cmd.reply_sender, [&] { return speed_reply(engine, cmd.speed); });
        } else if constexpr (std::is_same_v<Command, Led>) {
          reply_with(cmd.reply_sender, [&] { return led_reply(engine, cmd.led); });
        } else if constexpr (std::is_same_v<Command, IoSet>) {
          reply_with(cmd.reply_sender, [&] { return io_set_reply(engine, cmd.mask); });
        } else if constexpr (std::is_same_v<Command, IoGet>) {
          reply_with(cmd.reply_sender, [&] { return io_get_reply(engine); });
        } else if constexpr (std::is_same_v<Command, Probe>) {
          reply_with(cmd.reply_sender, [&] {
            // The site is built inside the handling, after drop_disconnected_board, so it sees the
            // board state this command starts from.
            BoardServiceSite site = board_service_site(engine);
            return probe_command(site, cmd.serial, cmd.seconds);
          });
        } else if constexpr (std::is_same_v<Command, FirmwareUpgrade>) {
          reply_with(cmd.reply_sender, [&] {
            BoardServiceSite site = board_service_site(engine);
            return firmware_upgrade_command(site, cmd.serial);
          });
        } else if constexpr (std::is_same_v<Command, Recover>) {
          reply_with(cmd.reply_sender, [&] {
            BoardServiceSite site = board_service_site(engine);
            return recover_command(site, cmd.serial, cmd.level);
          });
        } else if constexpr (std::is_same_v<Command, Timestamp>) {
          reply_with(cmd.reply_sender, [&] { return timestamp_reply(engine); });
        } else if constexpr (std::is_same_v<Command, Counters>) {
          reply_with(cmd.reply_sender, [&] { return counters_reply(engine); });
        } else if constexpr (std::is_same_v<Command, CacheMaintenanceBegin>) {
          // The begin goes through begin_maintenance instead of reply_with, because it needs
          // set_value's result to take back an unread grant.
          begin_maintenance(engine, cmd.reply_sender);
        } else if constexpr (std::is_same_v<Command, CacheMaintenanceEnd>) {
          reply_with(cmd.reply_sender, [&] { return maintenance_end_reply(engine); });
        } else if constexpr (std::is_same_v<Command, InspectForTest>) {
          // Test commands run their body on the engine thread with the engine's whole state, and
          // are answered like any other command.
          reply_with(cmd.reply_sender, [&] { return cmd.body(engine); });
        }
      },
      command);
}

}  // namespace zub::capture
