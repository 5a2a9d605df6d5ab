// Board settings commands: check, apply on an open board, then store and save.
#include "capture/engine_settings.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "base/utf8.hpp"
#include "capture/hw_filter_words.hpp"
#include "capture/hw_registers.hpp"
#include "capture/hw_settings.hpp"
#include "capture/hw_status.hpp"
#include "config/config_json.hpp"
#include "config/config_store.hpp"
#include "core/registers.hpp"

namespace zub::capture {

namespace {

std::string hex_byte(uint8_t value) { return fmt::format("0x{:02X}", value); }

// Returns why the settings file could not be written, if it could not.
template <typename Change>
std::optional<std::string> store_and_save(CaptureEngine& engine, Change&& change) {
  engine.config->update(std::forward<Change>(change));
  return save_config(engine.options.folders->data_dir, *engine.config);
}

nlohmann::json noting(nlohmann::json reply, const std::optional<std::string>& save_failure) {
  config::note_save_failure(reply, save_failure);
  return reply;
}

nlohmann::json io_levels(const HardwareStatus& status) {
  return nlohmann::json::array({status.io_levels[0], status.io_levels[1]});
}

}  // namespace

nlohmann::json filter_hardware_reply(CaptureEngine& engine, const config::HwFilter& filter) {
  validate_hw_filter(filter);
  if (engine.board) write_hw_filter(*engine.board, filter);
  const bool applied = engine.board.has_value();
  const std::optional<std::string> failure =
      store_and_save(engine, [&](config::CaptureConfig& config) { config.hw_filter = filter; });
  nlohmann::json conditions = nlohmann::json::array();
  for (const config::HwCondition& condition : filter.conditions) {
    conditions.push_back({{"addr", condition.addr},
                          {"ep", condition.ep},
                          {"len_nz", condition.len_nz},
                          {"addr_en", condition.addr_en},
                          {"ep_en", condition.ep_en},
                          {"len_en", condition.len_en},
                          {"enabled", condition.enabled},
                          {"word", fmt::format("0x{:08X}", condition_word(condition))}});
  }
  return noting(nlohmann::json{{"enabled", filter.enabled},
                                {"mode", filter.keep_matching ? "keep" : "drop"},
                                {"type_mask", hex_byte(filter.type_mask)},
                                {"resp_mask", hex_byte(filter.resp_mask)},
                                {"stat_mask", hex_byte(filter.stat_mask)},
                                {"conditions", std::move(conditions)},
                                {"applied", applied}},
                failure);
}

nlohmann::json speed_reply(CaptureEngine& engine, const std::string& speed) {
  if (engine.session) throw base::CoreError(base::ErrorKind::Busy, "stop capture before changing the PHY speed");
  const std::string text = base::ascii_lower(base::trim_unicode_space(speed));
  const bool automatic = text == "auto";
  const uint8_t code = automatic ? config::kUnknownSpeedCode : config::parse_speed(text);
  if (!automatic && code == config::kUnknownSpeedCode) {
    throw base::CoreError(base::ErrorKind::Config,
                          fmt::format("unknown speed `{}` (use auto, hs, fs, ls or fs_pre)", speed));
  }
  std::optional<uint8_t> register_value;
  if (engine.board && !automatic) register_value = switch_phy_speed(*engine.board, code);
  const std::optional<std::string> failure =
      store_and_save(engine, [&](config::CaptureConfig& config) { config.speed = text; });
  return noting(nlohmann::json{{"speed", text},
                                {"register", register_value ? nlohmann::json(hex_byte(*register_value))
                                                            : nlohmann::json(nullptr)}},
                failure);
}

nlohmann::json led_reply(CaptureEngine& engine, const config::LedConfig& led) {
  if (led.mode > 3) throw base::CoreError(base::ErrorKind::Config, "LED mode must be 0..3");
  if (engine.board) apply_led(*engine.board, led);
  const bool applied = engine.board.has_value();
  const std::optional<std::string> failure =
      store_and_save(engine, [&](config::CaptureConfig& config) { config.led = led; });
  return noting(nlohmann::json{{"led", led_config_json(led)}, {"applied", applied}}, failure);
}

nlohmann::json io_set_reply(CaptureEngine& engine, uint8_t mask) {
  if (mask > 3) throw base::CoreError(base::ErrorKind::Config, "IO event mask must be 0..3 (bit0 IO0, bit1 IO1)");
  nlohmann::json readback = nullptr;
  nlohmann::json levels = nullptr;
  if (engine.board) {
    core::write_indirect(*engine.board, kIoEventMask, mask);
    readback = core::read_indirect_byte(*engine.board, kIoEventMask) & 0x03;
    try {
      levels = io_levels(read_hardware_status(*engine.board));
    } catch (const base::CoreError&) {
      // The mask is set; only the levels are unknown.
    }
  }
  const std::optional<std::string> failure =
      store_and_save(engine, [&](config::CaptureConfig& config) { config.io_mask = mask; });
  return noting(nlohmann::json{{"io_mask", mask}, {"readback", std::move(readback)}, {"levels", std::move(levels)}},
                failure);
}

nlohmann::json io_get_reply(CaptureEngine& engine) {
  const uint8_t mask = engine.config->snapshot().io_mask;
  nlohmann::json readback = nullptr;
  nlohmann::json levels = nullptr;
  nlohmann::json hardware_error = nullptr;
  if (engine.board) {
    try {
      readback = core::read_indirect_byte(*engine.board, kIoEventMask) & 0x03;
    } catch (const base::CoreError&) {
      // An unreadable mask shows as null.
    }
    try {
      levels = io_levels(read_hardware_status(*engine.board));
    } catch (const base::CoreError& error) {
      hardware_error = base::core_error_text(error);
    }
  }
  return nlohmann::json{{"io_mask", mask},
                        {"readback", std::move(readback)},
                        {"levels", std::move(levels)},
                        {"hardware_error", std::move(hardware_error)}};
}

}  // namespace zub::capture
