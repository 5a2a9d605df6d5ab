// The built-in image store: what each image holds, that the simulated board would accept
// it, and that a damaged sealed form or key never yields bytes.
#include "core/image_store.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "sim/image_format.hpp"
#include "support/expect_core_error.hpp"

namespace zub::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Opens the built-in sealed images through take_builtin_image and open_sealed_image, runs the
// simulated board's own format checks on each result, and checks that wipe_image empties a buffer
// and releases its storage. Tamper tests flip one bit of a sealed image or of the key from
// key_blob_for_test. Each expects an Asset error naming the image, or the key setup, and never any
// bytes. asset_name supplies the prefix of these messages.
TEST(ImageStore, BuiltInImagesOpenAndPassTheBoardsChecks) {
  ImageBuffer capture = take_builtin_image(AssetKind::CaptureImage);
  ASSERT_EQ(capture.size(), 70000u);
  const auto header = sim::check_logic_image(capture);
  ASSERT_TRUE(header.has_value());
  // The capture header's module id 0x43 0x02 matches the module=4302 field that the identity tests
  // expect after a load.
  EXPECT_EQ(header->module_id[0], 0x43);
  EXPECT_EQ(header->module_id[1], 0x02);

  ImageBuffer device = take_builtin_image(AssetKind::DeviceImage);
  ASSERT_EQ(device.size(), 4096u);
  ASSERT_TRUE(sim::check_logic_image(device).has_value());
  EXPECT_EQ(sim::check_logic_image(device)->module_id[0], 0x44);

  ImageBuffer mcu = take_builtin_image(AssetKind::McuFirmware);
  ASSERT_EQ(mcu.size(), 20000u);
  EXPECT_EQ(sim::check_mcu_image(mcu), std::optional<uint32_t>(0x1A1124EA));

  for (ImageBuffer* image : {&capture, &device, &mcu}) {
    wipe_image(*image);
    EXPECT_TRUE(image->empty());
    EXPECT_EQ(image->capacity(), 0u);
  }
}

TEST(ImageStore, TamperedSealedImagesFailDecryption) {
  struct Case {
    const char* name;
    AssetKind kind;
    size_t offset;  // from the start; SIZE_MAX-n counts from the end
  };
  const Case cases[] = {
      {"capture ciphertext", AssetKind::CaptureImage, 1000},
      {"capture header length", AssetKind::CaptureImage, 6},
      {"capture header CRC", AssetKind::CaptureImage, 10},
      {"MCU nonce", AssetKind::McuFirmware, 20},
      {"MCU tag", AssetKind::McuFirmware, SIZE_MAX},
      {"device ciphertext", AssetKind::DeviceImage, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sealed = sealed_image_for_test(c.kind);
    Bytes copy(sealed.begin(), sealed.end());
    // SIZE_MAX stands for the last byte, the MCU tag. One low bit flipped anywhere, including the
    // header length, CRC or nonce, must fail as decryption with the asset name as prefix.
    const size_t at = c.offset == SIZE_MAX ? copy.size() - 1 : c.offset;
    copy[at] ^= 0x01;
    EXPECT_CORE_ERROR(open_sealed_image(c.kind, copy, key_blob_for_test()), base::ErrorKind::Asset,
                      std::string(asset_name(c.kind)) + ": decryption failed");
  }
  // Untouched bytes still open: the failures above come from the damage alone.
  const auto sealed = sealed_image_for_test(AssetKind::McuFirmware);
  ImageBuffer image = open_sealed_image(AssetKind::McuFirmware, sealed, key_blob_for_test());
  EXPECT_EQ(image.size(), 20000u);
  wipe_image(image);
}

TEST(ImageStore, WrongKindTruncationAndKeysAreRefused) {
  const auto capture = sealed_image_for_test(AssetKind::CaptureImage);
  // A capture image opened as MCU firmware fails under the requested kind's name. The same image
  // cut to its first 30 bytes fails the same way as damage does.
  EXPECT_CORE_ERROR(open_sealed_image(AssetKind::McuFirmware, capture, key_blob_for_test()), base::ErrorKind::Asset,
                    "MCU firmware: decryption failed");
  EXPECT_CORE_ERROR(open_sealed_image(AssetKind::CaptureImage, capture.first(30), key_blob_for_test()),
                    base::ErrorKind::Asset, "capture image: decryption failed");

  const auto key = key_blob_for_test();
  Bytes other_key(key.begin(), key.end());
  // A key with one flipped bit still initializes but then fails decryption. A key cut to 35 bytes,
  // or with a changed first byte, fails earlier, at key initialization, with no asset name.
  other_key.back() ^= 0x80;
  EXPECT_CORE_ERROR(open_sealed_image(AssetKind::CaptureImage, capture, other_key), base::ErrorKind::Asset,
                    "capture image: decryption failed");
  EXPECT_CORE_ERROR(open_sealed_image(AssetKind::CaptureImage, capture, key.first(35)), base::ErrorKind::Asset,
                    "key initialization failed");
  Bytes bad_magic(key.begin(), key.end());
  bad_magic[0] = 'X';
  EXPECT_CORE_ERROR(open_sealed_image(AssetKind::CaptureImage, capture, bad_magic), base::ErrorKind::Asset,
                    "key initialization failed");
}

TEST(ImageStore, AssetNames) {
  EXPECT_EQ(asset_name(AssetKind::CaptureImage), "capture image");
  EXPECT_EQ(asset_name(AssetKind::DeviceImage), "device image");
  EXPECT_EQ(asset_name(AssetKind::McuFirmware), "MCU firmware");
}

TEST(WipeImage, ClearsSpareCapacityAndContents) {
  ImageBuffer image(100, 0xAB);
  image.reserve(300);
  // After the resize, the buffer holds 50 bytes in use plus spare capacity from the reserve of
  // 300. wipe_image must still drop the capacity to 0, and an empty buffer must pass through
  // without error.
  image.resize(50);
  wipe_image(image);
  EXPECT_TRUE(image.empty());
  EXPECT_EQ(image.capacity(), 0u);
  ImageBuffer empty;
  wipe_image(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zub::core
