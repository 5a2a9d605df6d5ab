// The built-in image store: the board images carried sealed inside the executable, opened
// into owned buffers that their holder wipes when done.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zub::core {

enum class AssetKind { CaptureImage, DeviceImage, McuFirmware };

// "capture image", "device image", "MCU firmware".
std::string_view asset_name(AssetKind kind);

// An image's plain bytes. Whoever holds one passes it to wipe_image when done with it.
using ImageBuffer = std::vector<uint8_t>;

// Zeroes the spare capacity and then the contents (writes that are not optimised away),
// sets the length to 0 and only then releases the memory.
void wipe_image(ImageBuffer& image);

// Owns an image and wipes it on every way out of a scope.
class WipedImage {
 public:
  explicit WipedImage(ImageBuffer image) : image_(std::move(image)) {}
  ~WipedImage() { wipe_image(image_); }
  WipedImage(const WipedImage&) = delete;
  WipedImage& operator=(const WipedImage&) = delete;

  std::span<const uint8_t> bytes() const { return image_; }

 private:
  ImageBuffer image_;
};

// The plain bytes of a built-in image in a new buffer. Throws CoreError (Asset: "key
// initialization failed", "{name}: decryption failed").
ImageBuffer take_builtin_image(AssetKind kind);

// Opens one sealed image with the key blob; what take_builtin_image does with the embedded
// ones. Throws as take_builtin_image.
ImageBuffer open_sealed_image(AssetKind kind, std::span<const uint8_t> sealed, std::span<const uint8_t> key_blob);

// The embedded sealed form of an image and the key blob (tests tamper with copies).
std::span<const uint8_t> sealed_image_for_test(AssetKind kind);
std::span<const uint8_t> key_blob_for_test();

}  // namespace zub::core
