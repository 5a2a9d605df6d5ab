// The APP2 download, its verification, the reboot request and the wait for the return.
#include "core/firmware_upgrade.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/discovery.hpp"
#include "core/image_load.hpp"
#include "core/registers.hpp"
#include "core/vendor.hpp"

namespace zub::core {

namespace {

// The header must hold at least 16 bytes so that the tag at offset 4 and the version at offset 8
// can both be read by le32 without leaving the span.
constexpr size_t kMcuHeaderBytes = 16;
// With a 50 ms pause after each failed read, 20 attempts give the slot about one second of pauses
// to show the new version.
constexpr int kVerifyAttempts = 20;
constexpr std::chrono::milliseconds kVerifyPause{50};
// The board gets 30 s to come back, polled every 200 ms, so about 150 tries at most.
constexpr std::chrono::seconds kRebootWait{30};
constexpr std::chrono::milliseconds kRebootPoll{200};
constexpr uint16_t kMcuDownloadIndex = 1;

// Reads four bytes little-endian: bytes 01 02 03 04 at `at` give 0x04030201. The caller must make
// sure `at + 3` is inside the span.
uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

nlohmann::json upgrade_report_json(const UpgradeReport& report) {
  return nlohmann::json{
      {"flashed", report.flashed},
      {"reason", report.reason},
      {"current_version", format_fw_version(report.current_version)},
      {"image_version", format_fw_version(report.image_version)},
      {"app2_version", format_fw_version(report.app2_version)},
      {"app2_valid", report.app2_valid},
      {"bytes", report.bytes},
  };
}

UpgradeReport program_app2(Board& board, std::span<const uint8_t> image) {
  // The size test comes first so the le32 reads at 4 and 8 are in bounds. A version of 0 is
  // refused along with a wrong tag.
  if (image.size() < kMcuHeaderBytes || le32(image, 4) != kMcuImageTag || le32(image, 8) == 0) {
    throw base::CoreError(base::ErrorKind::Asset, "MCU image header is invalid");
  }
  // The 28672-byte window limit also keeps the size below 65536, so the 16-bit cast in the
  // download-size request cannot cut it short.
  if (image.size() > kMcuCodeWindowBytes) {
    throw base::CoreError(
        base::ErrorKind::Asset,
        fmt::format("MCU image is {} bytes; the code window limit is {} bytes", image.size(), kMcuCodeWindowBytes));
  }
  const FirmwareVersion running = read_app1_version(board);
  const FirmwareVersion wanted = le32(image, 8);
  // A bundled image older than the running firmware is refused before anything is written to the
  // board.
  if (wanted < running) {
    throw base::CoreError(base::ErrorKind::Version,
                    fmt::format("device firmware {} is newer than the bundled image {}; upgrade the software instead",
                                format_fw_version(running), format_fw_version(wanted)));
  }
  UpgradeReport report;
  report.current_version = running;
  report.image_version = wanted;
  report.bytes = image.size();
  // An equal version returns without touching the board, leaving `flashed` false and the APP2
  // fields at 0.
  if (wanted == running) {
    report.reason = "device already runs this firmware version";
    return report;
  }

  try {
    write_batch(board, {{kRegIndirectIndex, kIndCaptureCtrl}, {kRegIndirectData, 0x00}});
  } catch (const base::CoreError&) {
    // Capture off is a courtesy to a running logic; the download goes ahead either way.
  }
  // The order matters: download mode first, then the size announcement, then the bulk transfer of
  // the bytes.
  vendor_out(board, kSetMode, kModePrepareDownload, 0);
  vendor_out(board, kSetDownloadSize, static_cast<uint16_t>(image.size()), kMcuDownloadIndex);
  download_image(board, image);

  std::optional<App2Status> last;
  bool verified = false;
  // The loop stops at the first success, and the pause is skipped then, so a good slot costs no
  // extra wait.
  for (int attempt = 0; attempt < kVerifyAttempts && !verified; ++attempt) {
    try {
      last = read_app2_status(board);
      // Both checks are needed: a valid slot that still holds an older version counts as a failed
      // attempt.
      verified = last->valid && last->version == wanted;
    } catch (const base::CoreError&) {
      // The slot may still be being written; only the attempts count.
    }
    if (!verified) board.clock().sleep_for(kVerifyPause);
  }
  if (!verified) {
    // If no status read ever succeeded, `last` is empty and the message shows version 0 and
    // valid=false.
    throw base::CoreError(base::ErrorKind::Protocol,
                    fmt::format("APP2 verification failed: version {}, valid={}",
                                format_fw_version(last ? last->version : 0), last && last->valid ? "true" : "false"));
  }
  // The reboot is requested only after verification. The APP2 fields are taken from the image
  // version that was verified, not read again from the board.
  vendor_out(board, kRebootMcu, kRebootGuard, kRebootGuard);
  report.flashed = true;
  report.reason = "APP2 programmed; reboot requested";
  report.app2_version = wanted;
  report.app2_valid = true;
  return report;
}

Board wait_for_reboot(platform::UsbHost& host, std::string_view serial, FirmwareVersion expected, Clock& clock) {
  // The deadline is fixed once. The first attempt runs at once, and each later one runs after a
  // 200 ms pause.
  const Clock::Instant deadline = clock.now() + kRebootWait;
  while (true) {
    std::string outcome;
    try {
      // Each pass opens a new Board. A board that runs the wrong version goes out of scope at the
      // end of the pass.
      Board board = open_board(host, find_board_by_serial(host, serial), clock);
      const FirmwareVersion running = read_app1_version(board);
      if (running == expected) return board;
      outcome = fmt::format("running {}, expected {}", format_fw_version(running), format_fw_version(expected));
    } catch (const base::CoreError& error) {
      outcome = error.display();
    }
    // The deadline is checked only after an attempt, so at least one attempt always runs, and the
    // error names that attempt's outcome.
    if (clock.now() >= deadline) {
      throw base::CoreError(base::ErrorKind::Timeout, fmt::format("device {} did not return after reboot ({})", serial, outcome));
    }
    clock.sleep_for(kRebootPoll);
  }
}

}  // namespace zub::core
