// Capture start: the board prepared and configured, the bulk IN reads in flight, the live
// data reset, the capture reader started, capture enabled, the settings used saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/engine.hpp"
#include "config/capture_config.hpp"

namespace zub::capture {

// The body of a capture start. Every field none means "not given": the engine uses the saved
// setting (and live data on).
struct StartRequest {
  std::optional<std::string> serial;  // none: the engine chooses the board
  std::optional<std::string> speed;   // a speed word, untrimmed
  std::optional<config::HwFilter> hw_filter;
  std::optional<uint8_t> io;          // IO event mask, not yet limited to its two bits
  std::optional<bool> live_data;      // whether the live view gets packet payloads
};

// Engine thread only. A cache folder deleted under the service is made again before the
// reader starts (store::remake_deleted_cache_folder), or the cache's last error says why not;
// the capture starts either way. Returns the status snapshot of the running capture, with
// "not_saved" (config::note_save_failure) when its settings could not be saved. Throws CoreError:
// Busy "capture is already running" or "cache maintenance is in progress" (nothing touched),
// Usb "device not open", Unsupported for hardware outside 0x17xx, and the errors of board
// selection, the firmware gate, the image, the settings, the endpoints, the reader spawn and
// the enable unchanged. Nothing done before a failure is undone, except that a failed enable
// stops the reader again and switches capture control off.
nlohmann::json start_capture(CaptureEngine& engine, const StartRequest& request);

}  // namespace zub::capture
