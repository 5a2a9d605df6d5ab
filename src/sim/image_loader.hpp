// What the simulated board does with an image download: it collects the announced bytes
// from bulk OUT, checks the image once complete, and after the configured delay reports
// the logic configuration complete or the APP2 slot written. Time is the bus's, in ms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/image_format.hpp"
#include "sim/sim_config.hpp"

namespace zub::sim {

// A download announced by SET_DOWNLOAD_SIZE.
struct DownloadTarget {
  bool mcu = false;  // false: a logic (capture) image
  uint32_t size = 0;
  std::vector<uint8_t> received;
};

struct App2Write {
  uint32_t version = 0;
  bool valid = false;
};

class ImageLoader {
 public:
  explicit ImageLoader(const SimBoardConfig& config);

  // SET_MODE 2: any earlier download and configuration is dropped.
  void prepare();
  // The board restarts: nothing is prepared, nothing pending. The disconnect knob keeps
  // its count.
  void reset();
  bool preparing() const { return preparing_; }
  // SET_DOWNLOAD_SIZE; false stalls (not preparing, or an unknown target).
  bool announce(uint16_t value, uint16_t index);
  // Bytes on bulk OUT; false stalls (nothing announced, or more than announced).
  bool receive(std::span<const uint8_t> data, uint64_t now_ms);
  // True once for each of the first `disconnect_on_download` logic downloads, at their
  // first chunk: the board drops off the bus there.
  bool disconnects_at_chunk();

  // Moves pending work on to `now_ms`.
  void advance(uint64_t now_ms);
  // GET_APP_STATUS bits 0 and 1.
  bool configured() const { return configured_; }
  // FINISH_CONFIG; false stalls (configuration not complete).
  bool finish();
  // SET_MODE 1: the header of the finished logic image, once; nothing when there is no
  // finished image or the board is set to show no identity after a load.
  std::optional<LogicHeader> run();
  // The APP2 slot's new content once its verification delay has passed, once.
  std::optional<App2Write> take_app2();

  const std::optional<DownloadTarget>& download() const { return download_; }

 private:
  void completed(uint64_t now_ms);

  // Constant after construction.
  const bool config_never_;
  const uint32_t config_delay_ms_;
  const bool identity_after_load_;
  const bool app2_never_valid_;
  const uint32_t app2_verify_delay_ms_;

  uint32_t disconnects_left_;
  bool preparing_ = false;
  std::optional<DownloadTarget> download_;
  std::optional<LogicHeader> header_;        // a valid logic image received
  std::optional<uint64_t> configured_at_;   // when the configuration completes
  bool configured_ = false;
  bool finished_ = false;
  std::optional<uint64_t> app2_at_;  // when the APP2 write shows
  std::optional<App2Write> app2_pending_;
  std::optional<App2Write> app2_ready_;
};

}  // namespace zub::sim
