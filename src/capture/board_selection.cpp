// Board selection and image readiness on the engine thread.
#include "capture/board_selection.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "capture/board_service.hpp"
#include "core/discovery.hpp"
#include "core/identity.hpp"
#include "core/image_load.hpp"
#include "core/vendor.hpp"

namespace zub::capture {

namespace {

using base::CoreError;
using base::ErrorKind;

constexpr uint8_t kCaptureBoardId = 0x55;
constexpr uint8_t kCaptureMagic = 0xA5;
constexpr std::array<uint8_t, 2> kCaptureWindowId = {0x5A, 0xA5};
constexpr uint8_t kCaptureModule = 0x43;                          // 'C'
constexpr std::array<uint8_t, 2> kDeviceModuleId = {0x44, 0x4D};  // "DM", the device image

bool is_capture_module(const core::HardwareIdentity& id) {
  return id.board_id == kCaptureBoardId && id.magic == kCaptureMagic && id.win_id == kCaptureWindowId &&
         id.module_id[0] == kCaptureModule;
}

std::string board_list(const std::vector<core::DeviceSummary>& boards) {
  std::string list;
  for (const core::DeviceSummary& board : boards) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} [{}]", board.serial, board.product);
  }
  return list;
}

}  // namespace

CoreError device_not_open_error() { return CoreError(ErrorKind::Usb, "device not open"); }

std::string resolve_serial(platform::UsbHost& usb, const config::ConfigStore& config,
                           std::optional<std::string_view> requested) {
  if (requested) {
    const std::string_view typed = base::trim_unicode_space(*requested);
    if (!typed.empty()) {
      // Only checks that exactly one board answers to it; the board itself is not opened here.
      core::find_board_by_serial(usb, typed);
      return std::string(typed);
    }
  }
  const std::vector<core::DeviceSummary> boards = core::list_boards(usb);
  if (boards.empty()) {
    throw CoreError(ErrorKind::NotFound,
                    fmt::format("no ZUB device found (VID:PID {:04X}:{:04X}, manufacturer {}, product {})",
                                core::kBoardVid, core::kBoardPid, core::kBoardManufacturer, core::kBoardProduct));
  }
  if (boards.size() == 1) return boards.front().serial;
  const std::optional<std::string> last_serial = config.snapshot().last_serial;
  if (last_serial) {
    for (const core::DeviceSummary& board : boards) {
      if (board.serial == *last_serial) return *last_serial;
    }
  }
  throw CoreError(ErrorKind::Config, fmt::format("{} devices are connected; pass --serial <sn>: {}", boards.size(),
                                                 board_list(boards)));
}

void drop_disconnected_board(CaptureEngine& engine) {
  if (engine.session || !engine.board || !engine.board->disconnected()) return;
  BoardServiceState state{engine.board,         engine.device,         engine.identity,    engine.app1_version,
                          engine.last_counters, engine.hardware_error, engine.device_error};
  close_board(state);
}

void ensure_device_open(CaptureEngine& engine, const std::string& serial) {
  if (engine.board && engine.board->summary().serial == serial && engine.identity) return;
  if (engine.device && engine.device->serial == serial && !core::is_supported_bcd(engine.device->bcd_device)) return;

  engine.board.reset();
  engine.identity.reset();
  engine.device.reset();
  engine.app1_version.reset();

  const platform::UsbDeviceRecord record = core::find_board_by_serial(engine.usb(), serial);
  if (!core::is_supported_bcd(record.bcd_device)) {
    engine.device = core::summarize_device(engine.usb(), record);
    engine.last_counters.reset();
    engine.hardware_error.reset();
    return;
  }

  core::Board board = core::open_board(engine.usb(), record, engine.clock());
  std::optional<core::HardwareIdentity> identity;
  try {
    identity = core::read_identity(board);
  } catch (const CoreError&) {
    // Unknown for now; the next selection of this board opens it again and retries.
  }
  std::optional<core::FirmwareVersion> app1_version;
  try {
    app1_version = core::read_app1_version(board);
  } catch (const CoreError&) {
    // Shown as an unknown firmware version.
  }
  engine.device = board.summary();
  engine.board.emplace(std::move(board));
  engine.identity = identity;
  engine.app1_version = app1_version;
  engine.last_counters.reset();
  engine.hardware_error.reset();
}

core::ImageBuffer builtin_capture_image() { return core::take_builtin_image(core::AssetKind::CaptureImage); }

core::HardwareIdentity ensure_capture_image(core::Board& board, const CaptureImageSource& image_source) {
  std::optional<core::HardwareIdentity> running;
  try {
    running = core::read_identity(board);
  } catch (const CoreError&) {
    // Nothing readable runs: load the image.
  }
  if (running && is_capture_module(*running)) {
    const uint8_t version = running->module_id[1];
    if (version < kCaptureImageVersion) {
      throw CoreError(ErrorKind::Version,
                      fmt::format("the board capture hardware image is version {}, older than the supported {}; "
                                  "update the board image",
                                  version, kCaptureImageVersion));
    }
    if (version > kCaptureImageVersion) {
      throw CoreError(ErrorKind::Version,
                      fmt::format("the board capture hardware image is version {}, newer than this software "
                                  "supports ({}); update the software",
                                  version, kCaptureImageVersion));
    }
    if (running->scratch_ok) return *running;
  }

  const core::WipedImage image(image_source());
  try {
    return core::load_capture_image(board, image.bytes());
  } catch (const CoreError& error) {
    throw CoreError(ErrorKind::Protocol, "could not prepare the capture hardware image: " + error.display());
  }
}

void check_identity(const core::HardwareIdentity& identity) {
  if (identity.board_id != kCaptureBoardId || identity.magic != kCaptureMagic) {
    throw CoreError(ErrorKind::Protocol,
                    fmt::format("hardware identity check failed ({}); reconnect the board and try again",
                                core::identity_text(identity)));
  }
  if (identity.win_id != kCaptureWindowId) {
    throw CoreError(ErrorKind::Protocol,
                    fmt::format("hardware window interface did not respond ({}); reconnect the board and try again",
                                core::identity_text(identity)));
  }
  if (identity.module_id[0] == kCaptureModule) {
    const uint8_t version = identity.module_id[1];
    if (version == kCaptureImageVersion) {
      if (identity.scratch_ok) return;
      throw CoreError(ErrorKind::Protocol, "hardware window scratch test failed");
    }
    if (version > kCaptureImageVersion) {
      throw CoreError(ErrorKind::Version,
                      fmt::format("capture hardware image version {} is newer than this software supports ({}); "
                                  "upgrade the software",
                                  version, kCaptureImageVersion));
    }
    throw CoreError(ErrorKind::Version,
                    fmt::format("capture hardware image version {} is older than the required {}; update the board "
                                "image",
                                version, kCaptureImageVersion));
  }
  if (identity.module_id == kDeviceModuleId) {
    throw CoreError(ErrorKind::Version,
                    "a different hardware image is loaded; start capture to load the bundled capture image "
                    "automatically");
  }
  throw CoreError(ErrorKind::Version,
                  fmt::format("unknown hardware image ({}); start capture to load the bundled capture image "
                              "automatically",
                              core::identity_text(identity)));
}

}  // namespace zub::capture
