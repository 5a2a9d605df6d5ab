// Capture hardware settings: register sequences and the deadline loops around them.
#include "capture/hw_settings.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/core_error.hpp"
#include "capture/hw_filter_words.hpp"
#include "capture/hw_registers.hpp"
#include "core/registers.hpp"
#include "core/vendor.hpp"

namespace zub::capture {

namespace {

using namespace std::chrono_literals;
using base::CoreError;
using base::ErrorKind;

constexpr auto kFilterApplyTimeout = 50ms;
constexpr auto kFilterPollInterval = 1ms;
constexpr auto kPhySwitchTimeout = 2s;
constexpr auto kPhyPollInterval = 5ms;
constexpr auto kEnableTimeout = 500ms;
constexpr auto kEnablePollInterval = 5ms;
constexpr uint8_t kPhyWriteFlag = 0x80;
constexpr uint8_t kPhyCodeMask = 0x7F;
constexpr uint8_t kMaxLedMode = 3;
constexpr uint8_t kLedPhaseMask = 0x07;

struct SpeedEntry {
  std::string_view name;
  uint8_t phy_code;
};
constexpr std::array<SpeedEntry, config::kSpeedCodeCount> kSpeeds{
    {{"hs", 0x48}, {"fs", 0x45}, {"ls", 0x46}, {"fs_pre", 0x47}}};

const SpeedEntry& speed_entry(uint8_t code) {
  // Callers pass a parsed code; anything else would index past the table.
  if (code >= config::kSpeedCodeCount) throw CoreError(ErrorKind::Config, fmt::format("unknown capture speed code {}", code));
  return kSpeeds[code];
}

}  // namespace

std::string_view speed_name(uint8_t code) { return speed_entry(code).name; }

uint8_t phy_speed_code(uint8_t code) { return speed_entry(code).phy_code; }

bool configure_capture(core::Board& board, std::string_view speed, uint8_t speed_code, const config::HwFilter& filter,
                       uint8_t io_mask) {
  core::write_indirect(board, kCaptureCtrl, kCaptureOff);
  core::write_indirect(board, kCaptureCtrl, kCaptureConfiguring);
  const bool automatic = base::iequals_ascii(speed, "auto");
  if (!automatic) {
    if (speed_code >= config::kSpeedCodeCount) {
      throw CoreError(ErrorKind::Config, fmt::format("unknown capture speed `{}`", speed));
    }
    switch_phy_speed(board, speed_code);
  }
  write_hw_filter(board, filter);
  core::write_indirect(board, kIoEventMask, io_mask);
  // Only a failing read counts; the value itself is not checked.
  core::read_indirect_byte(board, kIoEventMask);
  core::vendor_out(board, core::kSetMode, core::kModeRun, 0);
  return automatic;
}

void write_hw_filter(core::Board& board, const config::HwFilter& filter) {
  validate_hw_filter(filter);
  core::write_batch(board, {{kFilterTypeMask, filter.type_mask},
                            {kFilterRespMask, filter.resp_mask},
                            {kFilterStatMask, filter.stat_mask}});
  // Every slot is written, so no condition of an earlier filter stays behind.
  for (size_t slot = 0; slot < kFilterSlots; ++slot) {
    const uint32_t word = slot < filter.conditions.size() ? condition_word(filter.conditions[slot]) : 0;
    core::write_filter_condition(board, static_cast<uint8_t>(slot), word);
  }
  const uint8_t mode = static_cast<uint8_t>((filter.keep_matching ? kFilterKeepMatching : 0) |
                                            (filter.enabled ? kFilterEnabled : 0));
  core::write_indirect(board, kFilterMode, mode);
  core::write_indirect(board, kFilterMode, mode | kFilterApply);

  core::Clock& clock = board.clock();
  const auto start = clock.now();
  while (core::read_indirect_byte(board, kFilterMode) & kFilterApply) {
    if (clock.now() - start >= kFilterApplyTimeout) {
      throw CoreError(ErrorKind::Timeout, "hardware filter did not apply");
    }
    clock.sleep_for(kFilterPollInterval);
  }
}

uint8_t switch_phy_speed(core::Board& board, uint8_t code) {
  const SpeedEntry& entry = speed_entry(code);
  core::write_indirect(board, kCaptureCtrl, kCaptureOff);
  core::write_indirect(board, kPhySpeed, entry.phy_code | kPhyWriteFlag);

  core::Clock& clock = board.clock();
  const auto deadline = clock.now() + kPhySwitchTimeout;
  for (;;) {
    const uint8_t status = core::read_indirect_byte(board, kPhyStatus);
    // A switch that reports done is judged by the readback, even with the failed bit set.
    if (status & kPhyDone) {
      const uint8_t current = core::read_indirect_byte(board, kPhySpeed) & kPhyCodeMask;
      if (current == entry.phy_code) return current;
      throw CoreError(ErrorKind::Protocol,
                      fmt::format("speed register readback 0x{:02X}, expected 0x{:02X}", current, entry.phy_code));
    }
    if (status & kPhyFailed) {
      throw CoreError(ErrorKind::Protocol,
                      fmt::format("PHY speed switch to {} failed (status 0x{:02X})", entry.name, status));
    }
    if (clock.now() >= deadline) {
      throw CoreError(ErrorKind::Timeout, fmt::format("PHY speed switch to {} did not complete", entry.name));
    }
    clock.sleep_for(kPhyPollInterval);
  }
}

void apply_led(core::Board& board, const config::LedConfig& led) {
  if (led.mode > kMaxLedMode) throw CoreError(ErrorKind::Config, "LED mode must be 0..3");
  core::write_indirect(board, kLedRed, led.red);
  core::write_indirect(board, kLedGreen, led.green);
  core::write_indirect(board, kLedRedPattern, led.red_pattern);
  core::write_indirect(board, kLedGreenPattern, led.green_pattern);
  core::write_indirect(board, kLedPeriod, led.period_ms);
  if (led.phase) core::write_indirect(board, kLedPhase, *led.phase & kLedPhaseMask);
  // The mode goes last, so the LEDs switch over to a complete setting.
  core::write_indirect(board, kLedMode, led.mode);
}

void enable_capture(core::Board& board, bool automatic) {
  core::write_indirect(board, kCaptureCtrl, static_cast<uint8_t>((automatic ? kCaptureAutoSpeed : 0) | kCaptureEnable));
  core::Clock& clock = board.clock();
  const auto deadline = clock.now() + kEnableTimeout;
  while (!(core::read_indirect_byte(board, kCaptureStatus) & kStatusEnabled)) {
    if (clock.now() >= deadline) throw CoreError(ErrorKind::Protocol, "capture enable bit did not assert");
    clock.sleep_for(kEnablePollInterval);
  }
}

}  // namespace zub::capture
