// Key files: created owner-only and never replaced, and a directory that loads only when
// every key file in it is well named, well formed and closed to group and others.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/key_files.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// Byte i is first + i, wrapping in eight bits, so counting_master(0) is bytes 00 to 1f.
MasterKey counting_master(std::uint8_t first) {
  MasterKey m;
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(first + i);
  return m;
}

// The file form of counting_master(0): 64 lowercase hex digits for 32 bytes, then one newline. The
// test below compares a written file to it byte for byte.
constexpr char kMasterText[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
// 32 hex digits for a 16-byte device key with bytes f0 to ff, then a newline.
// DeviceFileComesBeforeTheMaster rebuilds the same bytes.
constexpr char kDeviceText[] = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n";

class KeyDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep concurrent runs and different tests out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("vm_keys_" + std::to_string(::getpid()) + "_" + info->name());
    // Anything left from an earlier run is cleared before the directory is made again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir() const { return dir_.string(); }

  // A file as an operator might leave it, with the given mode.
  fs::path put(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                   fs::perms::owner_write) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    // The mode is set after the text is written, so even a read-only mode such as owner_read alone
    // still gets its contents.
    fs::permissions(path, mode);
    return path;
  }

  // Expects the load to fail and returns its message, so callers can check which file and rule
  // were named.
  std::string load_error() {
    std::string error;
    EXPECT_FALSE(load_key_directory(dir(), error).has_value());
    return error;
  }

  fs::path dir_;
};

TEST_F(KeyDirectory, WrittenKeysAreOwnerOnlyAndLoadBack) {
  std::string error;
  const MasterKey master = counting_master(0);
  DeviceKey device;
  device.fill(0x5C);
  ASSERT_TRUE(write_master_key_file(dir(), 0, master, error)) << error;
  // A trailing slash on the directory is accepted. Kid 255 is the largest kid, and the next line
  // uses the largest aid.
  ASSERT_TRUE(write_master_key_file(dir() + "/", 255, counting_master(9), error)) << error;
  ASSERT_TRUE(write_device_key_file(dir(), DeviceId{4294967295u}, 3, device, error)) << error;

  for (const char* name : {"master-0.key", "master-255.key", "device-4294967295-3.key"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    // Masking with 07777 also counts setuid, setgid and sticky bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  std::ifstream in(dir_ / "master-0.key", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kMasterText);

  const auto ring = load_key_directory(dir(), error);
  ASSERT_TRUE(ring.has_value()) << error;
  EXPECT_EQ(ring->find(DeviceId{4294967295u}, 3), device);
  EXPECT_EQ(ring->find(DeviceId{12}, 0), derive_device_key(master, DeviceId{12}));
  EXPECT_EQ(ring->find(DeviceId{12}, 255), derive_device_key(counting_master(9), DeviceId{12}));
  // Kid 3 holds only a device key for aid 4294967295 and no master, so device 12 finds nothing
  // under it.
  EXPECT_EQ(ring->find(DeviceId{12}, 3), std::nullopt);
}

TEST_F(KeyDirectory, AKeyFileIsNeverReplaced) {
  std::string error;
  ASSERT_TRUE(write_master_key_file(dir(), 1, counting_master(0), error));
  EXPECT_FALSE(write_master_key_file(dir(), 1, counting_master(50), error));
  // A refused write reports the file name and the reason "exists".
  EXPECT_NE(error.find("master-1.key: exists"), std::string::npos) << error;
  // A planted link at the name is not followed either.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "device-1-1.key");
  EXPECT_FALSE(write_device_key_file(dir(), DeviceId{1}, 1, DeviceKey{}, error));
  // If the link had been followed, writing through it would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  // Writing into a directory that does not exist fails instead of creating it.
  EXPECT_FALSE(write_master_key_file((dir_ / "missing").string(), 0, counting_master(0), error));

  const auto ring = load_key_directory(dir(), error);
  // A key-file name that is not a regular file makes the whole directory fail to load, so a ring
  // is never partly loaded.
  ASSERT_FALSE(ring.has_value()) << "the dangling link is not a key file";
  fs::remove(dir_ / "device-1-1.key");
  const auto kept = load_key_directory(dir(), error);
  ASSERT_TRUE(kept.has_value()) << error;
  // Master 1 still derives from counting_master(0), not 50: the refused second write changed
  // nothing.
  EXPECT_EQ(kept->find(DeviceId{2}, 1), derive_device_key(counting_master(0), DeviceId{2}));
}

TEST_F(KeyDirectory, FilesOpenToGroupOrOthersAreRefused) {
  using P = fs::perms;
  // Owner read-only loads as well as 0600. Any single group or others bit, read or write, makes
  // the load fail.
  static const struct { P mode; bool loads; } kCases[] = {
      {P::owner_read | P::owner_write, true},
      {P::owner_read, true},
      {P::owner_read | P::owner_write | P::group_read, false},
      {P::owner_read | P::others_read, false},
      {P::owner_read | P::group_write, false},
      {P::owner_read | P::others_write, false},
      {P::owner_read | P::owner_write | P::group_read | P::others_read, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << static_cast<unsigned>(c.mode));
    // The file is removed first because the previous case may have left it read-only, which would
    // stop put from writing.
    fs::remove(dir_ / "master-0.key");
    const fs::path path = put("master-0.key", kMasterText, c.mode);
    std::string error;
    EXPECT_EQ(load_key_directory(dir(), error).has_value(), c.loads);
    if (!c.loads) {
      EXPECT_NE(error.find(path.string()), std::string::npos) << error;
      // The refusal names both the file's full path and the rule it broke.
      EXPECT_NE(error.find("group or others"), std::string::npos) << error;
    }
  }
}

TEST_F(KeyDirectory, MalformedKeyFilesAreRefusedByName) {
  // Each row breaks one rule: upper case, 63 digits, no newline, a second line, CRLF, a non-hex
  // character, a leading space, an empty file, or a key length that does not match the file's
  // kind.
  static const struct { const char* name; std::string text; } kCases[] = {
      {"master-0.key", "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f\n"},  // upper case
      {"master-0.key", std::string(kMasterText).substr(1)},                 // 63 digits
      {"master-0.key", std::string(kMasterText, 64)},                       // no newline
      {"master-0.key", std::string(kMasterText) + "\n"},                    // a second line
      {"master-0.key", std::string(kMasterText, 64) + "\r\n"},
      {"master-0.key", std::string(kMasterText).replace(10, 1, "g")},
      {"master-0.key", " " + std::string(kMasterText, 63) + "\n"},
      {"master-0.key", ""},
      {"master-0.key", kDeviceText},                                        // a device key's length
      {"device-1-0.key", kMasterText},                                      // a master key's length
      {"device-1-0.key", std::string(kDeviceText, 31) + "\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " holding \"" << c.text << "\"");
    fs::remove(dir_ / "master-0.key");
    // Both names are removed so that only the current row's file is in the directory.
    fs::remove(dir_ / "device-1-0.key");
    put(c.name, c.text);
    const std::string error = load_error();
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
    EXPECT_NE(error.find("lowercase hex digits and a newline"), std::string::npos) << error;
  }
}

TEST_F(KeyDirectory, KeyFileNamesArePlainDecimalInRange) {
  put("master-0.key", kMasterText);
  put("notes.txt", "not a key");
  put("master-0.key~", "an editor's backup");
  put(".master-1.key", "hidden");
  std::string error;
  // Files whose names are not key-file names, such as a dotfile or an editor's backup, are skipped
  // and do not stop the load.
  ASSERT_TRUE(load_key_directory(dir(), error).has_value()) << "other files are not looked at: " << error;

  // Names shaped like key files but not in plain decimal form or range are refused: leading zeros,
  // signs, a missing field or an extra one, kid 256, and aid 2^32.
  for (const char* name : {"master-00.key", "master-01.key", "master-256.key", "master-.key", "master-x.key",
                           "master-+1.key", "master--1.key", "master-1-2.key", "device-5.key", "device-05-1.key",
                           "device-4294967296-0.key", "device-1-2-3.key", "device--0.key", "device-1-.key",
                           "device-1-256.key"}) {
    SCOPED_TRACE(name);
    const fs::path path = put(name, kDeviceText);
    const std::string why = load_error();
    // The message must carry the full path followed by the name rule.
    EXPECT_NE(why.find(path.string() + ": not a key file name"), std::string::npos) << why;
    fs::remove(path);
  }
}

TEST_F(KeyDirectory, OnlyRegularFilesAreKeyFiles) {
  // A directory under a key-file name is refused by its type.
  fs::create_directory(dir_ / "master-3.key");
  EXPECT_NE(load_error().find("master-3.key: not a regular file"), std::string::npos);
  fs::remove(dir_ / "master-3.key");
  // A FIFO must not hang the load.
  ASSERT_EQ(::mkfifo((dir_ / "device-1-0.key").c_str(), 0600), 0);
  EXPECT_NE(load_error().find("device-1-0.key: not a regular file"), std::string::npos);
  fs::remove(dir_ / "device-1-0.key");
  fs::remove(dir_);
  // When the directory itself is missing, the message names the directory and the system's "No
  // such file" text.
  EXPECT_NE(load_error().find(dir() + ": No such file"), std::string::npos) << "a missing directory is named";
}

TEST_F(KeyDirectory, DeviceFileComesBeforeTheMaster) {
  put("master-0.key", kMasterText);
  // The device key differs from what master 0 derives for device 5, so the result shows which one
  // wins.
  put("device-5-0.key", kDeviceText);  // not the key master 0 gives device 5
  std::string error;
  const auto ring = load_key_directory(dir(), error);
  ASSERT_TRUE(ring.has_value()) << error;
  DeviceKey provisioned;
  for (std::size_t i = 0; i < provisioned.size(); ++i) provisioned[i] = static_cast<std::uint8_t>(0xF0 + i);
  ASSERT_NE(provisioned, derive_device_key(counting_master(0), DeviceId{5}));
  // The provisioned key is used for device 5 under kid 0. Device 6 still derives from the master,
  // and kid 1, with no master, gives nothing.
  EXPECT_EQ(ring->find(DeviceId{5}, 0), provisioned);
  EXPECT_EQ(ring->find(DeviceId{6}, 0), derive_device_key(counting_master(0), DeviceId{6}));
  EXPECT_EQ(ring->find(DeviceId{5}, 1), std::nullopt);
  const auto sending = ring->sending_key(DeviceId{5});
  ASSERT_TRUE(sending.has_value());
  // sending_key also picks the provisioned key for device 5, not the master's derivation.
  EXPECT_EQ(sending->second, provisioned);
}

// Pinned: Python's hashlib.blake2b(bytes(range(n)), digest_size=16).hexdigest()[:8].
TEST(KeyFingerprint, FirstEightHexDigitsOfBlake2b128) {
  // The device key below holds bytes 0 to 15 and the master holds 0 to 31, so the two fingerprints
  // hash inputs of different lengths.
  MasterKey master = counting_master(0);
  DeviceKey device;
  for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(key_fingerprint(device), "f9477b91");
  EXPECT_EQ(key_fingerprint(master), "f39a2cad");
}

}  // namespace
}  // namespace vm
