// Device key derivation and the KeyRing's lookups.
#include <gtest/gtest.h>

#include <sodium.h>

#include <set>
#include <string>

#include "auth/device_keys.h"

namespace vm {
namespace {

// Byte i is first + i, wrapping in eight bits: with first 0xF0, byte 16 is 0x00. Different `first`
// values give different masters.
MasterKey counting_master(std::uint8_t first) {
  MasterKey m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(first + i);
  return m;
}

// All bytes equal, so a given key is easy to tell from any derived one.
DeviceKey filled_device_key(std::uint8_t byte) {
  DeviceKey k;
  k.fill(byte);
  return k;
}

std::string hex(const DeviceKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : key) s += {digits[b >> 4], digits[b & 0xF]};
  return s;
}

// derive_device_key must equal libsodium's KDF. The aid is the subkey id, "tavkindv" is the
// context, and the output length is the DeviceKey size.
TEST(DeviceKeyDerivation, IsLibsodiumKdfWithTheAidAndTheDeviceContext) {
  // The aids sit on byte boundaries and at both ends of the 32-bit range, including the top bit
  // alone.
  static const std::uint32_t kAids[] = {0, 1, 255, 256, 305419896, 0x80000000u, 0xFFFFFFFFu};
  for (const std::uint8_t first : {std::uint8_t{0}, std::uint8_t{0x5A}, std::uint8_t{0xF0}}) {
    const MasterKey master = counting_master(first);
    for (const std::uint32_t aid : kAids) {
      DeviceKey expected;
      // crypto_kdf_derive_from_key returns 0 on success. A nonzero return, as for a length outside
      // libsodium's range, stops the test here.
      ASSERT_EQ(crypto_kdf_derive_from_key(expected.data(), expected.size(), aid, "tavkindv", master.data()), 0);
      EXPECT_EQ(derive_device_key(master, DeviceId{aid}), expected) << "master from " << int(first) << ", aid " << aid;
    }
  }
}

// Pinned so that a change of the derivation (context, subkey id, length) cannot pass
// unnoticed even together with libsodium: computed with Python's hashlib as
// blake2b(b"", key=master, digest_size=16, salt=aid as 8 little-endian bytes + 8 zeros,
// person=b"tavkindv" + 8 zeros), master = bytes 0..31.
TEST(DeviceKeyDerivation, KnownAnswers) {
  static const struct { std::uint32_t aid; const char* key; } kCases[] = {
      {0, "485a62521e4e1caa0e0ea498a2a60b71"},
      {305419896, "20379a7b040a1f065d876a35fe270bb6"},
      {0xFFFFFFFFu, "fa6b26337d2c3391d4a5ac85e9467d86"},
  };
  // These are the same answers the exported device-key function is checked against, so the library
  // function and the export must agree.
  for (const auto& c : kCases) EXPECT_EQ(hex(derive_device_key(counting_master(0), DeviceId{c.aid})), c.key);
}

TEST(DeviceKeyDerivation, EveryDeviceAndEveryMasterGivesItsOwnKey) {
  std::set<DeviceKey> keys;
  // 2000 aids go into a set. A size of 2000 means no two of them got the same key.
  for (std::uint32_t aid = 0; aid < 2000; ++aid) keys.insert(derive_device_key(counting_master(0), DeviceId{aid}));
  EXPECT_EQ(keys.size(), 2000u) << "two devices share a key";
  // The same device under two masters that differ in every byte must get two different keys.
  EXPECT_NE(derive_device_key(counting_master(0), DeviceId{7}), derive_device_key(counting_master(1), DeviceId{7}));
}

TEST(KeyRing, LookupPrefersTheDeviceKeyThenDerivesFromTheMaster) {
  const MasterKey master0 = counting_master(0), master1 = counting_master(100);
  const DeviceKey given = filled_device_key(0xAB);
  KeyRing ring;
  // A new ring holds nothing, and find then gives nothing rather than some default key.
  EXPECT_FALSE(ring.holds_any());
  EXPECT_EQ(ring.find(DeviceId{5}, 0), std::nullopt);
  ASSERT_TRUE(ring.add_master(0, master0));
  ASSERT_TRUE(ring.add_master(1, master1));
  ASSERT_TRUE(ring.add_device_key(DeviceId{5}, 0, given));
  EXPECT_TRUE(ring.holds_any());

  // Device 5 has its own key only under kid 0. Under kid 1 it falls back to deriving from master1,
  // and device 6 derives under both kids. Kids 2 and 255 hold neither kind of key.
  static const struct { std::uint32_t aid; std::uint8_t kid; const char* expect; } kCases[] = {
      {5, 0, "given"}, {5, 1, "master1"}, {6, 0, "master0"}, {6, 1, "master1"}, {5, 2, "none"}, {6, 255, "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "aid " << c.aid << " kid " << int(c.kid));
    const auto found = ring.find(DeviceId{c.aid}, c.kid);
    const std::string expect = c.expect;
    if (expect == "none") {
      EXPECT_EQ(found, std::nullopt);
    } else {
      const DeviceKey want = expect == "given" ? given
                             : derive_device_key(expect == "master0" ? master0 : master1, DeviceId{c.aid});
      EXPECT_EQ(found, want);
    }
  }
}

TEST(KeyRing, AKeyIsNeverReplaced) {
  KeyRing ring;
  ASSERT_TRUE(ring.add_master(3, counting_master(0)));
  // Adding under a kid already taken returns false. The test goes on to show that the first key
  // stays.
  EXPECT_FALSE(ring.add_master(3, counting_master(1)));
  ASSERT_TRUE(ring.add_device_key(DeviceId{9}, 3, filled_device_key(1)));
  EXPECT_FALSE(ring.add_device_key(DeviceId{9}, 3, filled_device_key(2)));
  EXPECT_EQ(ring.find(DeviceId{9}, 3), filled_device_key(1));
  // A device key for device 9 under kid 3 does not hide the master for other devices: device 10
  // still derives from it.
  EXPECT_EQ(ring.find(DeviceId{10}, 3), derive_device_key(counting_master(0), DeviceId{10}));
}

TEST(KeyRing, SendingKeyIsTheDevicesHighestKidElseTheHighestMaster) {
  KeyRing ring;
  // An empty ring has no sending key for any device.
  EXPECT_EQ(ring.sending_key(DeviceId{1}), std::nullopt);
  ASSERT_TRUE(ring.add_device_key(DeviceId{1}, 4, filled_device_key(0x14)));
  ASSERT_TRUE(ring.add_device_key(DeviceId{1}, 2, filled_device_key(0x12)));
  ASSERT_TRUE(ring.add_device_key(DeviceId{0xFFFFFFFFu}, 7, filled_device_key(0xF7)));
  ASSERT_TRUE(ring.add_device_key(DeviceId{3}, 1, filled_device_key(0x31)));
  // Only device keys: a device without one has nothing to send with.
  EXPECT_EQ(ring.sending_key(DeviceId{2}), std::nullopt);

  // The masters are added as 9, 200, 0, out of order, so choosing 200 below comes from comparing
  // kids and not from the order of insertion.
  ASSERT_TRUE(ring.add_master(9, counting_master(9)));
  ASSERT_TRUE(ring.add_master(200, counting_master(200)));
  ASSERT_TRUE(ring.add_master(0, counting_master(0)));
  // Device 1 holds kids 4 and 2 and sends with 4, even though master 200 is higher. Devices with
  // no key of their own, including aids next to ones that have keys, get master 200's derived key.
  static const struct { std::uint32_t aid; std::uint8_t kid; int device_key_byte; } kCases[] = {
      {1, 4, 0x14},             // its device keys beat the higher master
      {0xFFFFFFFFu, 7, 0xF7},   // the last possible aid
      {3, 1, 0x31},
      {2, 200, -1},             // between two devices with keys: the master's
      {0, 200, -1},
      {0xFFFFFFFEu, 200, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "aid " << c.aid);
    const auto sending = ring.sending_key(DeviceId{c.aid});
    ASSERT_TRUE(sending.has_value());
    EXPECT_EQ(sending->first, c.kid);
    const DeviceKey want = c.device_key_byte >= 0 ? filled_device_key(static_cast<std::uint8_t>(c.device_key_byte))
                                                  : derive_device_key(counting_master(200), DeviceId{c.aid});
    EXPECT_EQ(sending->second, want);
    // What a sender signs with, a receiver finds under the kid it names.
    EXPECT_EQ(ring.find(DeviceId{c.aid}, sending->first), sending->second);
  }
}

}  // namespace
}  // namespace vm
