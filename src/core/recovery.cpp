// The three recovery levels.
#include "core/recovery.hpp"

#include <chrono>
#include <optional>

#include "base/core_error.hpp"
#include "core/discovery.hpp"
#include "core/firmware_upgrade.hpp"
#include "core/image_load.hpp"
#include "core/image_store.hpp"
#include "core/vendor.hpp"

namespace zub::core {

namespace {

// The count applies only to disconnects during the load; any other load error is thrown at once.
constexpr int kLoadAttempts = 3;
constexpr std::chrono::milliseconds kSettlePause{500};

void set_idle(Board& board) { vendor_out(board, kSetIdle, 0, 0); }

// Idling first is only a courtesy before a reload: a board that refuses it may still load.
void try_set_idle(Board& board) {
  try {
    set_idle(board);
  } catch (const base::CoreError&) {
  }
}

Board reload(Board board) {
  {
    // The inner scope wipes the decrypted image before the board is set idle and returned.
    WipedImage image(take_builtin_image(AssetKind::CaptureImage));
    load_capture_image(board, image.bytes());
  }
  set_idle(board);
  return board;
}

Board reboot_and_reload(platform::UsbHost& host, std::string_view serial, std::optional<Board> board,
                        Clock& clock) {
  // The version running now is what the board must run after the reboot. The image is decrypted
  // before the reboot, so a decryption failure leaves the board untouched.
  const FirmwareVersion running = read_app1_version(*board);
  WipedImage image(take_builtin_image(AssetKind::CaptureImage));
  try {
    vendor_out(*board, kRebootMcu, kRebootGuard, kRebootGuard);
  } catch (const base::CoreError& error) {
    // The board may vanish before it answers the request.
    if (!is_disconnect(error)) throw;
  }
  // The old Board is destroyed here, before the wait opens the newly enumerated one.
  board.reset();  // it is about to enumerate anew
  for (int attempt = 0;; ++attempt) {
    Board back = wait_for_reboot(host, serial, running, clock);
    clock.sleep_for(kSettlePause);
    try {
      load_capture_image(back, image.bytes());
    } catch (const base::CoreError& error) {
      // A disconnect during the load starts a new wait for the board. Attempts 0, 1 and 2 are
      // allowed, and the third failure is rethrown.
      if (is_disconnect(error) && attempt + 1 < kLoadAttempts) continue;
      throw;
    }
    set_idle(back);
    return back;
  }
}

}  // namespace

Board recover_board(platform::UsbHost& host, std::string_view serial, uint8_t level, Clock& clock) {
  // The level is checked before any board is opened.
  if (level < 1 || level > 3) throw base::CoreError(base::ErrorKind::Config, "recovery level must be between 1 and 3");
  Board board = open_board(host, find_board_by_serial(host, serial), clock);
  if (level == 1) {
    set_idle(board);
    return board;
  }
  // At levels 2 and 3 a refused idle is ignored, while at level 1 its error is thrown.
  try_set_idle(board);
  if (level == 2) return reload(std::move(board));
  return reboot_and_reload(host, serial, std::move(board), clock);
}

}  // namespace zub::core
