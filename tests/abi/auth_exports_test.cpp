// The packet authentication exports: known answers, and their boundary (NULL pointers,
// wrong sizes, a buffer one byte too small left untouched, nothing written past the answer).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "velmarinthos_tavkin.h"

namespace {

// Every output buffer is filled with this byte before a call, so any byte the call writes, or a
// refused call fails to leave alone, shows up as a change.
constexpr std::uint8_t kJunk = 0xEE;

// Lowercase hex with two digits per byte, high nibble first, so a byte 0x2c becomes "2c" and
// answers compare as plain strings.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += {digits[bytes[i] >> 4], digits[bytes[i] & 0xF]};
  return s;
}

// Byte i of this 32-byte master is i, giving 00, 01, ... 1f: the master the known device keys
// below were computed for.
std::array<std::uint8_t, 32> counting_master() {
  std::array<std::uint8_t, 32> m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Signed with key 00..0f and kid 1; tag and CRC-16 computed with a separate SipHash-2-4
// written in Python from its paper (checked against the paper's own example).
const std::vector<std::uint8_t> kSignedPacket = {
    0x40,                                      // DATA_FULL, secure variant
    0x03,                                      // route of three entries
    0x01,                                      // kid 1
    0x2c, 0xb6, 0xdf, 0xbb, 0xfe, 0xb6, 0xe3,  // tag
    0x12, 0x34, 0x56, 0x78,                    // device 305419896
    0x18,                                      // template 24
    0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00,        // timestamp 1700000000000
    't', '1', '>', '0', '.', 'c', '1', ':', 'y', 'G', '|',
    0xc1,                                      // CRC-8 of the body
    0xd4, 0x44,                                // CRC-16
};

TEST(DeviceKeyExport, KnownAnswersAndBoundary) {
  // hashlib.blake2b(b"", key=bytes(range(32)), digest_size=16, salt=aid as 8 little-endian
  // bytes + 8 zeros, person=b"tavkindv" + 8 zeros)
  static const struct { std::uint32_t aid; const char* key; } kCases[] = {
      {0, "485a62521e4e1caa0e0ea498a2a60b71"},
      {305419896, "20379a7b040a1f065d876a35fe270bb6"},
      {0xFFFFFFFFu, "fa6b26337d2c3391d4a5ac85e9467d86"},
  };
  const auto master = counting_master();
  for (const auto& c : kCases) {
    // The buffer is 20 bytes but the capacity passed is exactly 16, so out[16] shows whether the
    // export writes past the key it reports.
    std::uint8_t out[20];
    std::memset(out, kJunk, sizeof out);
    ASSERT_EQ(vm_device_key_v1(master.data(), master.size(), c.aid, out, 16), 16);
    EXPECT_EQ(hex(out, 16), c.key);
    EXPECT_EQ(out[16], kJunk) << "wrote past the key";
  }

  // Each row withholds exactly one requirement: a null master, a null output, a master length of
  // 31, 33 or 0 instead of 32, or a capacity of 15, one short of the key.
  static const struct { bool master; std::size_t master_len; bool out; std::size_t cap; } kRefused[] = {
      {false, 32, true, 16}, {true, 32, false, 16}, {true, 31, true, 16},
      {true, 33, true, 16},  {true, 0, true, 16},   {true, 32, true, 15},
  };
  for (const auto& r : kRefused) {
    SCOPED_TRACE(testing::Message() << "master_len " << r.master_len << " cap " << r.cap);
    std::uint8_t out[20];
    std::memset(out, kJunk, sizeof out);
    // Every refusal must return 0, and the loop below checks all 20 bytes, so a refused call may
    // not leave even part of a key behind.
    EXPECT_EQ(vm_device_key_v1(r.master ? master.data() : nullptr, r.master_len, 7, r.out ? out : nullptr, r.cap), 0);
    for (std::uint8_t b : out) ASSERT_EQ(b, kJunk);
  }
}

TEST(PacketTagExport, KnownAnswerWhateverTheTagBytesHold) {
  std::uint8_t key[16];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> packet = kSignedPacket;
  std::uint8_t tag[10];
  std::memset(tag, kJunk, sizeof tag);
  // A capacity of exactly 7 is accepted, and tag[7] stays junk, so only the tag's seven bytes are
  // written.
  ASSERT_EQ(vm_packet_tag_v1(key, 16, packet.data(), packet.size(), tag, 7), 7);
  EXPECT_EQ(hex(tag, 7), "2cb6dfbbfeb6e3");
  EXPECT_EQ(tag[7], kJunk);
  // The trailer stored in kSignedPacket is the CRC-16 over every byte but the last two, with
  // polynomial 0x1021 and start value 0xFFFF.
  EXPECT_EQ(vm_crc16_ccitt_pub(packet.data(), packet.size() - 2, 0x1021, 0xFFFF), 0xd444);

  // Bytes 3 to 9 are the seven tag bytes. They now hold 0xA3 to 0xA9, and the last CRC byte is
  // flipped, yet the tag must not change, so neither part feeds the tag. A capacity of 10 still
  // returns 7.
  for (std::size_t i = 3; i < 10; ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);  // tag bytes: anything
  packet.back() ^= 0xFF;                                                                 // the CRC-16: not covered
  std::memset(tag, kJunk, sizeof tag);
  ASSERT_EQ(vm_packet_tag_v1(key, 16, packet.data(), packet.size(), tag, sizeof tag), 7);
  EXPECT_EQ(hex(tag, 7), "2cb6dfbbfeb6e3");

  // Changing only the kid byte from 1 to 2 must change the tag.
  packet[2] = 2;  // the kid is covered
  ASSERT_EQ(vm_packet_tag_v1(key, 16, packet.data(), packet.size(), tag, sizeof tag), 7);
  EXPECT_NE(hex(tag, 7), "2cb6dfbbfeb6e3");
}

TEST(PacketTagExport, Boundary) {
  std::uint8_t key[16] = {};
  const std::vector<std::uint8_t> packet = kSignedPacket;
  std::vector<std::uint8_t> routed_once = kSignedPacket;
  routed_once[1] = 1;
  // 24 bytes is the signed layout with an empty body: 16 bytes of overhead plus 8 for the kid and
  // the tag. Cutting one more byte must be refused.
  const std::vector<std::uint8_t> shortest(kSignedPacket.begin(), kSignedPacket.begin() + 24);
  const std::vector<std::uint8_t> too_short(kSignedPacket.begin(), kSignedPacket.begin() + 23);
  // A typed null pointer, so that rows of the table can pass null as the key or the packet.
  static const std::uint8_t* const kNone = nullptr;
  // result is the expected return: 7 when a tag is written, 0 when the call is refused.
  const struct { const std::uint8_t* key; std::size_t key_len; const std::vector<std::uint8_t>* packet;
                 const std::uint8_t* packet_ptr; bool out; std::size_t cap; int32_t result; } kCases[] = {
      {key, 16, &packet, packet.data(), true, 7, 7},
      {key, 16, &shortest, shortest.data(), true, 7, 7},
      {key, 16, &too_short, too_short.data(), true, 7, 0},
      {key, 16, &routed_once, routed_once.data(), true, 7, 0},
      {kNone, 16, &packet, packet.data(), true, 7, 0},
      {key, 15, &packet, packet.data(), true, 7, 0},
      {key, 17, &packet, packet.data(), true, 7, 0},
      {key, 16, &packet, kNone, true, 7, 0},
      {key, 16, &packet, packet.data(), false, 7, 0},
      {key, 16, &packet, packet.data(), true, 6, 0},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    std::uint8_t out[10];
    std::memset(out, kJunk, sizeof out);
    // The length always comes from the vector, so the row with a null packet pointer is refused
    // for the pointer alone.
    EXPECT_EQ(vm_packet_tag_v1(c.key, c.key_len, c.packet_ptr, c.packet->size(), c.out ? out : nullptr, c.cap),
              c.result);
    // Bytes from index `result` on must stay junk. For accepted rows this checks nothing past the
    // tag; for refused rows it checks the whole buffer.
    for (std::size_t k = static_cast<std::size_t>(c.result); k < sizeof out; ++k) ASSERT_EQ(out[k], kJunk) << k;
  }
}

}  // namespace
