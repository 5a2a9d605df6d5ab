// Building and checking the synthetic logic and MCU images.
#include "sim/image_format.hpp"

#include <algorithm>

#include "base/crc32.hpp"

namespace zub::sim {

namespace {

// Little-endian: 0x01020304 is stored as 04 03 02 01, and le32 reads the same order back. The
// caller must keep `at + 4` within the vector.
void put_le32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Filler bytes from `from` to the CRC, then the CRC over everything before it.
void fill_and_seal(std::vector<uint8_t>& image, size_t from) {
  // A fixed seed and xorshift steps make the filler deterministic, so the same header and size
  // always give the same image bytes. The loop stops four bytes short of the end, which hold the
  // CRC.
  uint32_t state = kFillerSeed;
  for (size_t i = from; i + 4 < image.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<uint8_t>(state);
  }
  const size_t body = image.size() - 4;
  put_le32(image, body, base::crc32(std::span<const uint8_t>(image).first(body)));
}

// The last four bytes hold the CRC of everything before them. Callers check the size first,
// because fewer than four bytes would wrap `body`.
bool crc_ok(std::span<const uint8_t> image) {
  const size_t body = image.size() - 4;
  return base::crc32(image.first(body)) == le32(image, body);
}

}  // namespace

LogicHeader capture_image_header() { return LogicHeader{}; }

LogicHeader device_image_header() {
  LogicHeader header;
  header.module_id = {0x44, 0x4D};
  header.module_version = 0x01;
  return header;
}

std::vector<uint8_t> make_logic_image(const LogicHeader& header, size_t size) {
  std::vector<uint8_t> image(size);
  // Bytes 0-3 are the magic and byte 4 a format value of 1. Bytes 5-15 hold the header fields at
  // the offsets check_logic_image reads back, and that check does not test byte 4.
  const uint8_t fixed[kLogicHeaderBytes] = {'Z', 'L', 'G', 'C', 1, header.board_id, header.logic_version,
                                            header.magic, header.window[0], header.window[1], header.window[2],
                                            header.window[3], header.module_id[0], header.module_id[1],
                                            header.module_version, header.module_bitmap};
  std::copy(std::begin(fixed), std::end(fixed), image.begin());
  fill_and_seal(image, kLogicHeaderBytes);
  return image;
}

std::vector<uint8_t> make_mcu_image(uint32_t version, size_t size) {
  std::vector<uint8_t> image(size);
  const uint8_t magic[4] = {'Z', 'M', 'C', 'U'};
  std::copy(std::begin(magic), std::end(magic), image.begin());
  put_le32(image, 4, kMcuHeaderTag);
  put_le32(image, 8, version);
  // The length field holds the whole image size, CRC included, truncated to 32 bits;
  // check_mcu_image requires it to equal the received size.
  put_le32(image, 12, static_cast<uint32_t>(size));
  fill_and_seal(image, kMcuHeaderBytes);
  return image;
}

std::optional<LogicHeader> check_logic_image(std::span<const uint8_t> image) {
  if (image.size() < kLogicHeaderBytes + 4) return std::nullopt;
  if (!std::equal(image.begin(), image.begin() + 4, "ZLGC") || !crc_ok(image)) return std::nullopt;
  LogicHeader header;
  header.board_id = image[5];
  header.logic_version = image[6];
  header.magic = image[7];
  header.window = {image[8], image[9], image[10], image[11]};
  header.module_id = {image[12], image[13]};
  header.module_version = image[14];
  header.module_bitmap = image[15];
  return header;
}

std::optional<uint32_t> check_mcu_image(std::span<const uint8_t> image) {
  // Besides the minimum size, an image larger than the code window is rejected. std::equal
  // compares only four characters of the literal, not its terminator.
  if (image.size() < kMcuHeaderBytes + 4 || image.size() > kMcuCodeWindow) return std::nullopt;
  if (!std::equal(image.begin(), image.begin() + 4, "ZMCU") || le32(image, 4) != kMcuHeaderTag) return std::nullopt;
  const uint32_t version = le32(image, 8);
  if (version == 0 || le32(image, 12) != image.size() || !crc_ok(image)) return std::nullopt;
  return version;
}

}  // namespace zub::sim
