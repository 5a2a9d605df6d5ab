// The capture image load and the chunked bulk download it shares with the MCU upgrade.
#include "core/image_load.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/core_error.hpp"
#include "core/discovery.hpp"
#include "core/registers.hpp"
#include "core/usb_errors.hpp"
#include "core/vendor.hpp"

namespace zub::core {

namespace {

constexpr std::chrono::milliseconds kChunkTimeout{5000};
constexpr std::chrono::seconds kConfigurationWait{10};
constexpr std::chrono::milliseconds kConfigurationPoll{50};
constexpr std::chrono::milliseconds kFinishPause{200};
constexpr std::string_view kBulkContext = "image bulk write";

// Sends one chunk from the caller's buffer and waits for its completion.
void send_chunk(platform::BulkQueue& out, std::span<const uint8_t> chunk) {
  try {
    out.submit_out(0, chunk);
  } catch (const platform::HostError& error) {
    throw map_host_error(error);
  }
  std::optional<platform::BulkCompletion> done = out.next_completion(kChunkTimeout);
  if (!done) {
    // Still pending after its limit: cancel it, waiting a bounded time, so a board that never
    // returns the transfer cannot hang the load; the queue never reads the chunk again after
    // the release. Whatever that completion says, the chunk timed out.
    out.release(kChunkTimeout);
    throw map_transfer_error(platform::TransferError{platform::TransferFailure::Cancelled, 0}, kBulkContext);
  }
  if (!done->result.ok()) throw map_transfer_error(*done->result.error, kBulkContext);
  if (done->result.length < chunk.size()) {
    throw base::CoreError(base::ErrorKind::Usb,
                    fmt::format("{}: sent {} of {} bytes", kBulkContext, done->result.length, chunk.size()));
  }
}

}  // namespace

void download_image(Board& board, std::span<const uint8_t> image) {
  BulkEndpoints endpoints = open_endpoints(board);
  for (size_t at = 0; at < image.size(); at += kImageChunkBytes) {
    send_chunk(*endpoints.out, image.subspan(at, std::min(kImageChunkBytes, image.size() - at)));
  }
}

HardwareIdentity load_capture_image(Board& board, std::span<const uint8_t> image) {
  if (image.empty()) throw base::CoreError(base::ErrorKind::Config, "empty image");
  try {
    write_batch(board, {{kRegIndirectIndex, kIndCaptureCtrl}, {kRegIndirectData, 0x00}});
  } catch (const base::CoreError&) {
    // Capture off is a courtesy to a running logic; the download replaces it anyway.
  }
  vendor_out(board, kSetMode, kModePrepareDownload, 0);
  if (image.size() >= kCaptureImageLimit) {
    throw base::CoreError(base::ErrorKind::Config, "image is larger than the 24-bit limit");
  }
  const auto size = static_cast<uint32_t>(image.size());
  vendor_out(board, kSetDownloadSize, static_cast<uint16_t>(size & 0xFFFF),
             static_cast<uint16_t>(((size >> 16) & 0xFF) << 8));
  download_image(board, image);

  Clock& clock = board.clock();
  const Clock::Instant deadline = clock.now() + kConfigurationWait;
  while (true) {
    try {
      if (get_app_status(board).configuration_complete()) break;
    } catch (const base::CoreError&) {
      // The board may be busy configuring; only the deadline counts.
    }
    if (clock.now() >= deadline) {
      throw base::CoreError(base::ErrorKind::Timeout, fmt::format("hardware configuration did not complete within {} s",
                                                      kConfigurationWait.count()));
    }
    clock.sleep_for(kConfigurationPoll);
  }
  vendor_out(board, kFinishConfig, 0, 0);
  clock.sleep_for(kFinishPause);
  vendor_out(board, kSetMode, kModeRun, 0);
  return wait_for_capture_identity(board);
}

}  // namespace zub::core
