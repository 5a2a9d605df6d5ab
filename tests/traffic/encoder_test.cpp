// Byte-exact encoders of the record stream.
#include <gtest/gtest.h>

#include "traffic/encoder.hpp"

namespace zub::traffic {
namespace {

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

TEST(Encoder, PacketGroup) {
  const uint8_t token[3] = {0x69, 0x83, 0x00};
  const uint8_t data[5] = {0x4B, 1, 2, 0, 0};
  PacketPlan packets[2] = {{0x19, 0x030201, token, true, false}, {0x2B, 0x060504, data, false, true}};
  GroupHeader h;
  h.type = 9;
  h.resp = 6;
  h.len_nz = true;
  h.addr = 0x55;
  h.split = true;
  h.ep = 0xA;
  h.error = true;
  h.crc_err = true;
  h.pid_err = true;
  h.usage = 0x2A;
  h.b9_10 = 0xEFBE;
  Bytes out;
  append_group(out, h, packets, Filler{0xCC, 0});
  EXPECT_EQ(hex(out),
            "A0 08 00 E9 D5 7A 02 18 00 BE EF 2A "
            "99 01 02 03 03 00 69 83 00 CC CC CC "
            "6B 04 05 06 05 00 4B 01 02 00 00 CC");
  // An explicit count writes a malformed group.
  Bytes bad;
  append_group(bad, h, {packets, 1}, {}, 3);
  EXPECT_EQ(bad[6], 3);
}

TEST(Encoder, EventRecords) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto append, const char* expected) {
    Bytes b;
    append(b);
    cases.push_back({name, b, expected});
  };
  add("sync", [](Bytes& b) { append_sync(b, 0x0102030405060708, 0x21, 0xABCDEF); },
      "E1 EF CD AB 08 00 08 07 06 05 04 03 02 00 00 21");
  add("io", [](Bytes& b) { append_io(b, 0x00AABBCCDDEEFF, 0x0D, 3); },
      "E2 FF EE DD 08 00 FF EE DD CC BB AA 00 0D 00 03");
  add("bus", [](Bytes& b) { append_bus(b, 0x123456, 10, 2, 0x0006, 9); }, "E3 56 34 12 04 00 0A 02 06 00 00 09");
  add("overflow", [](Bytes& b) {
        const uint8_t gap[4] = {1, 2, 3, 4};
        append_overflow(b, 0x81, 0x0A0B0C, gap, 64);
      },
      "E4 00 00 00 08 00 81 0C 0B 0A 01 02 03 04 00 40");
  add("dropped", [](Bytes& b) { append_dropped(b, 0xF3, 0x01020304, 200); },
      "E5 00 00 00 08 00 F3 00 04 03 02 01 00 00 00 C8");
  add("unknown L 5", [](Bytes& b) {
        const uint8_t body[5] = {1, 2, 3, 4, 5};
        append_raw_record(b, 0x42, 0, body);
      },
      "42 00 00 00 05 00 01 02 03 04 05 00");
  add("unknown L 0", [](Bytes& b) { append_raw_record(b, 0x42, 0, {}); }, "42 00 00 00 00 00 00 00");
  add("length override", [](Bytes& b) { append_raw_record(b, 0xE1, 0, {}, {}, 0x1001); }, "E1 00 00 00 01 10 00 00");
  add("junk word", [](Bytes& b) { append_junk_word(b); }, "A0 00 00 00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.bytes), c.expected);
  }
}

TEST(Encoder, PacketSizes) {
  EXPECT_EQ(packet_size(0), 8u);
  EXPECT_EQ(packet_size(1), 8u);
  EXPECT_EQ(packet_size(2), 8u);
  EXPECT_EQ(packet_size(3), 12u);
  EXPECT_EQ(packet_size(515), 524u);
}

}  // namespace
}  // namespace zub::traffic
