// Hardware identity: reading it, its one-line text and the wait for the capture image.
#include "core/identity.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/registers.hpp"

namespace zub::core {

namespace {

// 0x5A and 0xA5 are bitwise complements, so writing both tests every scratch bit as 0 and as 1.
constexpr std::array<uint8_t, 2> kScratchValues = {0x5A, 0xA5};
// 2000 ms at a 50 ms poll gives roughly 40 reads before the wait gives up.
constexpr std::chrono::milliseconds kCaptureIdentityWait{2000};
constexpr std::chrono::milliseconds kCaptureIdentityPoll{50};

}  // namespace

bool is_capture_identity(const HardwareIdentity& identity) {
  // Only these fields are compared; logic version, versions and bitmaps may differ.
  return identity.board_id == 0x55 && identity.magic == 0xA5 && identity.win_id == std::array<uint8_t, 2>{0x5A, 0xA5} &&
         identity.module_id == std::array<uint8_t, 2>{0x43, 0x02} && identity.scratch_ok;
}

std::string identity_text(const HardwareIdentity& id) {
  return fmt::format("board=0x{:02X} logic=0x{:02X} magic=0x{:02X} win={:02X}{:02X}/0x{:02X} "
                     "module={:02X}{:02X}/0x{:02X} scratch={}",
                     id.board_id, id.logic_version, id.magic, id.win_id[0], id.win_id[1], id.win_version,
                     id.module_id[0], id.module_id[1], id.module_version, id.scratch_ok ? "ok" : "fail");
}

HardwareIdentity read_identity(Board& board) {
  HardwareIdentity id;
  // The three direct registers go in one batch, and the values come back in the order they were
  // asked for.
  const auto direct = read_batch(board, {kRegBoardId, kRegLogicVersion, kRegMagic});
  id.board_id = direct[0];
  id.logic_version = direct[1];
  id.magic = direct[2];

  // read_indirect switches to auto-step mode, so the four bytes come from kIndWindowId and the
  // next three addresses.
  const auto window = read_indirect(board, kIndWindowId, 4);
  id.win_id = {window[0], window[1]};
  id.win_version = window[2];
  id.win_bitmap = window[3];

  const auto module = read_indirect(board, kIndModuleId, 4);
  id.module_id = {module[0], module[1]};
  id.module_version = module[2];
  id.module_bitmap = module[3];

  bool scratch_ok = true;
  // A mismatch does not stop the loop, so both values are always written, and one failure is
  // enough to mark the test failed.
  for (uint8_t value : kScratchValues) {
    write_indirect(board, kIndScratch, value);
    // The index is written again before each read, so the auto-step mode left by read_indirect
    // does not shift the address.
    if (read_indirect_byte(board, kIndScratch) != value) scratch_ok = false;
  }
  id.scratch_ok = scratch_ok;

  try {
    write_indirect(board, kIndScratch, 0x00);
  } catch (const base::CoreError&) {
    // The identity is already read; a failed restore of the scratch byte changes nothing in it.
  }
  return id;
}

HardwareIdentity wait_for_capture_identity(Board& board) {
  Clock& clock = board.clock();
  const Clock::Instant deadline = clock.now() + kCaptureIdentityWait;
  while (true) {
    std::string outcome;
    try {
      HardwareIdentity id = read_identity(board);
      // Any identity other than the capture one is kept only as text for the timeout message, and
      // the wait goes on.
      if (is_capture_identity(id)) return id;
      outcome = "last identity: " + identity_text(id);
    } catch (const base::CoreError& error) {
      outcome = error.display();
    }
    if (clock.now() >= deadline) {
      throw base::CoreError(base::ErrorKind::Protocol,
                      fmt::format("hardware did not present the {} identity within {} ms ({})", "capture",
                                  kCaptureIdentityWait.count(), outcome));
    }
    clock.sleep_for(kCaptureIdentityPoll);
  }
}

}  // namespace zub::core
