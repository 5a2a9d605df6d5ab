// Opening the sealed built-in images. The images are enciphered with libsodium's
// authenticated cipher under a key that the build embeds next to them: this is
// obfuscation, not protection, since anyone with the executable has the key. What the
// authentication does give is that a damaged image fails instead of reaching the board.
#include "core/image_store.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "base/core_error.hpp"
#include "base/crc32.hpp"
#include "core/builtin_images.inc"

namespace zub::core {

namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kBlobHeaderBytes = 13;  // "ZENC", kind, plain length, CRC-32 of the plain image
constexpr std::string_view kKeyMagic = "ZKEY";
constexpr std::string_view kBlobMagic = "ZENC";
static_assert(kKeyBytes == 32);

uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The 32-byte key, zeroed when it goes out of scope.
class KeyBuffer {
 public:
  KeyBuffer() = default;
  ~KeyBuffer() { sodium_memzero(key_.data(), key_.size()); }
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  unsigned char* data() { return key_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> key_{};
};

}  // namespace

std::string_view asset_name(AssetKind kind) {
  switch (kind) {
    case AssetKind::CaptureImage: return "capture image";
    case AssetKind::DeviceImage: return "device image";
    case AssetKind::McuFirmware: break;
  }
  return "MCU firmware";
}

void wipe_image(ImageBuffer& image) {
  const size_t length = image.size();
  // Growing into the spare capacity does not reallocate, so these are the bytes to clear.
  image.resize(image.capacity());
  sodium_memzero(image.data() + length, image.size() - length);
  sodium_memzero(image.data(), length);
  image.clear();
  ImageBuffer().swap(image);
}

ImageBuffer open_sealed_image(AssetKind kind, std::span<const uint8_t> sealed, std::span<const uint8_t> key_blob) {
  if (sodium_init() < 0 || key_blob.size() != kKeyMagic.size() + kKeyBytes || !starts_with(key_blob, kKeyMagic)) {
    throw base::CoreError(base::ErrorKind::Asset, "key initialization failed");
  }
  KeyBuffer key;
  std::copy(key_blob.begin() + kKeyMagic.size(), key_blob.end(), key.data());

  const base::CoreError failed(base::ErrorKind::Asset, fmt::format("{}: decryption failed", asset_name(kind)));
  if (sealed.size() < kBlobHeaderBytes + kNonceBytes + kTagBytes || !starts_with(sealed, kBlobMagic) ||
      sealed[4] != static_cast<uint8_t>(kind)) {
    throw failed;
  }
  const uint32_t plain_size = le32(sealed, 5);
  const uint32_t plain_crc = le32(sealed, 9);
  const auto nonce = sealed.subspan(kBlobHeaderBytes, kNonceBytes);
  const auto cipher = sealed.subspan(kBlobHeaderBytes + kNonceBytes);
  if (cipher.size() - kTagBytes != plain_size) throw failed;

  ImageBuffer image(plain_size);
  unsigned long long opened = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(image.data(), &opened, nullptr, cipher.data(),
                                                            cipher.size(), sealed.data(), kBlobHeaderBytes,
                                                            nonce.data(), key.data());
  if (rc != 0 || opened != plain_size || base::crc32(image) != plain_crc) {
    wipe_image(image);
    throw failed;
  }
  return image;
}

std::span<const uint8_t> sealed_image_for_test(AssetKind kind) {
  switch (kind) {
    case AssetKind::CaptureImage: return kSealedCaptureImage;
    case AssetKind::DeviceImage: return kSealedDeviceImage;
    case AssetKind::McuFirmware: break;
  }
  return kSealedMcuImage;
}

std::span<const uint8_t> key_blob_for_test() { return kImageKeyBlob; }

ImageBuffer take_builtin_image(AssetKind kind) {
  return open_sealed_image(kind, sealed_image_for_test(kind), kImageKeyBlob);
}

}  // namespace zub::core
