// Packet tags: what they cover, signing and verifying, and which packets have the signed
// layout. A plain SipHash-2-4 written here from its definition is the reference.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "auth/packet_tag.h"
#include "wire/crc.h"
#include "wire/packet_header.h"

namespace vm {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 with a 64-bit output, as in its paper: state words v0..v3, two compression
// rounds per 8-byte word, the length in the last word's top byte, four finishing rounds.
std::uint64_t reference_siphash(const DeviceKey& key, const std::vector<std::uint8_t>& m) {
  const auto le64 = [](const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
  };
  const std::uint64_t k0 = le64(key.data(), 8), k1 = le64(key.data() + 8, 8);
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t w) {
    v3 ^= w;
    round();
    round();
    v0 ^= w;
  };
  std::size_t i = 0;
  for (; i + 8 <= m.size(); i += 8) absorb(le64(m.data() + i, 8));
  absorb(le64(m.data() + i, m.size() - i) | (std::uint64_t{m.size() & 0xFF} << 56));
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

DeviceKey counting_key() {
  DeviceKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// A framed packet with the signed layout, kid and tag still zero.
std::string frame_signed(std::uint8_t cmd, std::uint32_t aid, std::uint8_t tid, std::uint64_t ts,
                         const std::string& body) {
  std::string p = {static_cast<char>(cmd), 3};
  p.append(8, '\0');  // kid, then the 7 tag bytes
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(aid >> s));
  p.push_back(static_cast<char>(tid));
  for (int s = 40; s >= 0; s -= 8) p.push_back(static_cast<char>(ts >> s));
  p += body;
  p.push_back(static_cast<char>(body_crc8(as_bytes(body))));
  const std::uint16_t crc = packet_crc16(as_bytes(p));
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc & 0xFF));
  return p;
}

bool crc16_holds(const std::string& p) {
  const auto h = parse_header(as_bytes(p));
  return h && h->crc16_ok;
}

TEST(ReferenceSipHash, PaperVector) {
  // The paper's example: key 00..0f, message 00..0e, output 0xa129ca6149be45e5.
  std::vector<std::uint8_t> m(15);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(reference_siphash(counting_key(), m), 0xa129ca6149be45e5ull);
}

// The worked example of docs/keys.md, worked out apart with a SipHash-2-4 in Python.
TEST(PacketTag, WorkedExample) {
  std::string packet = frame_signed(64, 305419896, 24, 1700000000000, "t1>0.c1:yG|");
  sign_packet(packet, 1, counting_key());
  const std::vector<std::uint8_t> expected = {
      0x40, 0x03, 0x01,                          // DATA_FULL secure, three route entries, kid 1
      0x2c, 0xb6, 0xdf, 0xbb, 0xfe, 0xb6, 0xe3,  // tag
      0x12, 0x34, 0x56, 0x78,                    // device 305419896
      0x18, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00,  // template 24, timestamp 1700000000000
      't', '1', '>', '0', '.', 'c', '1', ':', 'y', 'G', '|',
      0xc1, 0xd4, 0x44,                          // CRC-8, CRC-16
  };
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()), expected);
}

TEST(PacketTag, IsSipHashOfEverythingBeforeTheCrc16WithTheTagBytesZero) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    DeviceKey key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    // Past 512 bytes the tag is computed on the heap instead of the stack.
    std::string body(rng() % 3 == 0 ? 400 + rng() % 400 : rng() % 40, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    std::string packet = frame_signed(64, static_cast<std::uint32_t>(rng()), 24, 1700000000000, body);
    for (std::size_t i = 2; i < 10; ++i) packet[i] = static_cast<char>(rng());  // kid and junk in the tag

    std::vector<std::uint8_t> covered(packet.begin(), packet.end() - 2);
    std::fill(covered.begin() + 3, covered.begin() + 10, 0);
    const std::uint64_t h = reference_siphash(key, covered);
    PacketTag expected;
    for (std::size_t i = 0; i < kTagSize; ++i) expected[i] = static_cast<std::uint8_t>(h >> (8 * i));
    ASSERT_EQ(packet_tag(key, as_bytes(packet)), expected) << "packet of " << packet.size() << " bytes";
  }
}

TEST(PacketTag, SignedPacketsVerifyAndReadAsTheirPlainVariant) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    DeviceKey key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t aid = static_cast<std::uint32_t>(rng());
    const auto kid = static_cast<std::uint8_t>(rng());
    std::string body(rng() % 700, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    std::string packet = frame_signed(171, aid, 9, 1700000001000, body);
    sign_packet(packet, kid, key);

    ASSERT_TRUE(verify_packet(as_bytes(packet), key));
    EXPECT_EQ(packet_kid(as_bytes(packet)), kid);
    const PacketTag tag = packet_tag(key, as_bytes(packet));
    EXPECT_EQ(0, std::memcmp(packet.data() + kTagOffset, tag.data(), kTagSize));
    const auto h = parse_header(as_bytes(packet));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(h->crc16_ok);
    EXPECT_EQ(h->source_aid, aid);
    EXPECT_EQ(h->tid, 9);
    EXPECT_EQ(h->timestamp_raw, 1700000001000u);
    EXPECT_EQ(packet.substr(kSignedBodyOffset, body.size()), body);

    // Signing again gives the same bytes: the old tag does not feed the new one.
    std::string again = packet;
    sign_packet(again, kid, key);
    EXPECT_EQ(again, packet);
  }
}

// Every bit of a signed packet flipped in turn: a flip before the CRC-16 breaks the tag, a
// flip in the CRC-16 leaves the tag whole and breaks the CRC-16.
TEST(PacketTag, EveryFlippedBitIsCaught) {
  const DeviceKey key = counting_key();
  std::string signed_packet = frame_signed(64, 305419896, 24, 1700000000000, "t1>0.c1:yG|");
  sign_packet(signed_packet, 1, key);
  const std::size_t crc_at = signed_packet.size() - 2;
  for (std::size_t i = 0; i < signed_packet.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string p = signed_packet;
      p[i] = static_cast<char>(p[i] ^ (1 << bit));
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << bit);
      if (i < crc_at) {
        EXPECT_FALSE(verify_packet(as_bytes(p), key));
      } else {
        EXPECT_TRUE(verify_packet(as_bytes(p), key));
        EXPECT_FALSE(crc16_holds(p));
      }
    }
  }
}

TEST(PacketTag, AnotherKeyOrAnotherSourceFails) {
  MasterKey master;
  for (std::size_t i = 0; i < master.size(); ++i) master[i] = static_cast<std::uint8_t>(3 * i);
  const DeviceKey mine = derive_device_key(master, DeviceId{7});
  std::string packet = frame_signed(128, 7, 24, 1700000002000, "");
  sign_packet(packet, 0, mine);
  ASSERT_TRUE(verify_packet(as_bytes(packet), mine));

  // A device that holds only its own key cannot speak for another one.
  EXPECT_FALSE(verify_packet(as_bytes(packet), derive_device_key(master, DeviceId{8})));
  std::string forged = frame_signed(128, 8, 24, 1700000002000, "");
  sign_packet(forged, 0, mine);
  EXPECT_FALSE(verify_packet(as_bytes(forged), derive_device_key(master, DeviceId{8})));
  // The same device under another master (kid) has another key.
  MasterKey other = master;
  other[0] ^= 1;
  EXPECT_FALSE(verify_packet(as_bytes(packet), derive_device_key(other, DeviceId{7})));
}

TEST(PacketTag, OnlyRouteCountThreeWithRoomForTheTrailerHasTheSignedLayout) {
  const std::string good = frame_signed(128, 7, 24, 0, "");
  ASSERT_EQ(good.size(), kMinSignedPacketSize);
  static const struct { std::uint8_t route_count; std::size_t size; bool signed_layout; } kCases[] = {
      {3, kMinSignedPacketSize, true}, {3, kMinSignedPacketSize - 1, false}, {3, 3, false}, {3, 0, false},
      {0, kMinSignedPacketSize, false}, {1, kMinSignedPacketSize, false},   {2, kMinSignedPacketSize, false},
      {4, kMinSignedPacketSize, false}, {255, kMinSignedPacketSize, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "c " << int(c.route_count) << ", " << c.size << " bytes");
    std::string p = good;
    p[1] = static_cast<char>(c.route_count);
    p[2] = 42;
    p.resize(c.size);
    EXPECT_EQ(has_signed_layout(as_bytes(p)), c.signed_layout);
    EXPECT_EQ(packet_kid(as_bytes(p)), c.signed_layout ? std::optional<std::uint8_t>(42) : std::nullopt);
    if (!c.signed_layout) {
      EXPECT_FALSE(verify_packet(as_bytes(p), counting_key()));
    }
  }
}

TEST(PacketTagDeathTest, SigningAnotherLayoutIsACallersFault) {
  std::string plain = frame_signed(64, 7, 24, 0, "x");
  plain[1] = 1;
  EXPECT_DEATH(sign_packet(plain, 0, counting_key()), "invariant failed");
}

}  // namespace
}  // namespace vm
