// The simulated board's download, configuration and APP2 write.
#include "sim/image_loader.hpp"

namespace zub::sim {

// Config strings become flags once, here. Any `config` other than "never" lets configuration
// complete, and any `identity_after_load` other than "none" shows the identity.
ImageLoader::ImageLoader(const SimBoardConfig& config)
    : config_never_(config.config == "never"),
      config_delay_ms_(config.config_delay_ms),
      identity_after_load_(config.identity_after_load != "none"),
      app2_never_valid_(config.app2 == "never_valid"),
      app2_verify_delay_ms_(config.app2_verify_delay_ms),
      disconnects_left_(config.disconnect_on_download) {}

void ImageLoader::prepare() {
  reset();
  preparing_ = true;
}

void ImageLoader::reset() {
  preparing_ = false;
  download_.reset();
  header_.reset();
  configured_at_.reset();
  configured_ = false;
  finished_ = false;
  app2_at_.reset();
  app2_pending_.reset();
  app2_ready_.reset();
}

bool ImageLoader::announce(uint16_t value, uint16_t index) {
  if (!preparing_) return false;
  DownloadTarget target;
  // The low byte of index picks the target. For a logic image the high byte of index supplies bits
  // 16-23 of the size: value 0x3400 with index 0x0200 announces 0x23400, which is 144384 bytes.
  if ((index & 0xFF) == 0x01) {
    target.mcu = true;
    target.size = value;
  } else if ((index & 0xFF) == 0x00) {
    target.size = value | static_cast<uint32_t>(index >> 8) << 16;
  } else {
    return false;
  }
  download_ = std::move(target);
  header_.reset();
  configured_at_.reset();
  configured_ = false;
  finished_ = false;
  return true;
}

bool ImageLoader::receive(std::span<const uint8_t> data, uint64_t now_ms) {
  // A chunk that would overrun the announced size is refused whole. The image completes on the
  // chunk that reaches the size exactly.
  if (!download_ || download_->received.size() + data.size() > download_->size) return false;
  download_->received.insert(download_->received.end(), data.begin(), data.end());
  if (download_->received.size() == download_->size) completed(now_ms);
  return true;
}

bool ImageLoader::disconnects_at_chunk() {
  // Only a logic download with nothing received yet can disconnect, so this must be asked before
  // the first chunk is stored.
  if (disconnects_left_ == 0 || !download_ || download_->mcu || !download_->received.empty()) return false;
  --disconnects_left_;
  return true;
}

void ImageLoader::completed(uint64_t now_ms) {
  const std::span<const uint8_t> image = download_->received;
  if (download_->mcu) {
    App2Write write;
    if (image.size() >= 12) {
      // The version is read from bytes 8-11 even when the image then fails its check, so an
      // invalid write still reports that number.
      write.version = static_cast<uint32_t>(image[8]) | static_cast<uint32_t>(image[9]) << 8 |
                      static_cast<uint32_t>(image[10]) << 16 | static_cast<uint32_t>(image[11]) << 24;
    }
    write.valid = check_mcu_image(image).has_value() && !app2_never_valid_;
    app2_pending_ = write;
    app2_at_ = now_ms + app2_verify_delay_ms_;
    return;
  }
  // An invalid logic image never completes its configuration.
  header_ = check_logic_image(image);
  if (header_ && !config_never_) configured_at_ = now_ms + config_delay_ms_;
}

void ImageLoader::advance(uint64_t now_ms) {
  if (configured_at_ && now_ms >= *configured_at_) {
    configured_ = true;
    configured_at_.reset();
  }
  if (app2_at_ && now_ms >= *app2_at_) {
    app2_ready_ = app2_pending_;
    app2_pending_.reset();
    app2_at_.reset();
  }
}

bool ImageLoader::finish() {
  if (!configured_) return false;
  finished_ = true;
  return true;
}

std::optional<LogicHeader> ImageLoader::run() {
  preparing_ = false;
  if (!finished_ || !identity_after_load_) return std::nullopt;
  finished_ = false;
  return header_;
}

std::optional<App2Write> ImageLoader::take_app2() {
  // The reset is needed because a moved-from optional still holds a value; without it the same
  // write would be handed out again.
  auto ready = std::move(app2_ready_);
  app2_ready_.reset();
  return ready;
}

}  // namespace zub::sim
