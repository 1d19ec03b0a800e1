// Signed packets through the C exports: a context with keys signs what it sends and takes
// only packets that verify under their device's key and are newer than the device's newest;
// a context without keys reads them as their plain variants.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "request_support.h"

namespace {

using namespace requests;

// Each call returns the next id of one static counter, so every context a test uses is one no
// other test has touched, and no state carries over between tests.
std::uint64_t fresh_context() {
  static std::uint64_t next = 7'400'000'000;
  return next++;
}

// Equals the device prefix before ';' in the four facts below, so device keys derived for it match
// what the sender signs.
constexpr std::uint32_t kAid = 305419896;
// Four compact facts of one device, sent in this order; each differs from the one before it in a
// few bytes, which is what lets the first test expect a different packet kind for each (see
// kFacts).
const std::string kFirst = "305419896;node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|";
const std::string kSame = "305419896;node7.1.AYvP5WhA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|";
const std::string kChanged = "305419896;node7.1.AYvP5WiA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruyd|";
const std::string kMoved = "305419896;node7.1.AYvP5WjA|t1>0.c1:yQ|h>0.m/s2:q0U|d>0.1,km:-c|&u4pruzq|";

// A key directory holding one file per (name, hex key), each 0600.
class KeyDir {
 public:
  // Each key is written with a trailing newline and then set to mode 0600; KeyDirectoryErrors
  // shows that a file left at 0644 makes the whole directory refused.
  KeyDir(std::string_view tag, std::initializer_list<std::pair<std::string, std::string>> files)
      : root_(tag) {
    for (const auto& [name, key] : files) {
      const auto path = root_.path() / name;
      std::ofstream(path) << key << "\n";
      ::chmod(path.c_str(), 0600);
    }
  }
  std::string str() const { return root_.str(); }

 private:
  ScratchRoot root_;
};

const std::string kMaster0(64, 'a');
const std::string kMaster1 = std::string(62, 'b') + "01";

// The export writes its JSON answer into a 256-byte buffer and returns its length; a zero or
// negative return leaves an empty string. Success reads exactly {"ok":true}, and failures carry an
// "error" member.
std::string give_keys(std::uint64_t ctx, const std::string& dir) {
  std::string out(256, '\0');
  const int32_t n = vm_context_keys_v1(ctx, reinterpret_cast<const uint8_t*>(dir.data()), dir.size(),
                                       reinterpret_cast<uint8_t*>(out.data()), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string error_of(const std::string& answer) {
  const auto at = answer.find("\"error\":\"");
  // The offset 9 is the length of "error":" including its quotes, so {"error":"not_authenticated"}
  // yields not_authenticated; an answer without that member yields "".
  return at == std::string::npos ? "" : answer.substr(at + 9, answer.find('"', at + 9) - at - 9);
}

// The answer's members after __packet_meta__.
std::string fact_of(const std::string& answer) {
  // Cuts at the first "}," on the assumption that it closes __packet_meta__, so answers differing
  // only in meta (such as "secure":true) compare equal.
  const auto at = answer.find("},");
  return at == std::string::npos ? answer : answer.substr(at + 2);
}

// The packet with its CRC-16 made right again, so that only the tag can refuse it.
std::string with_crc(std::string packet) {
  // Drops the two trailing CRC bytes, recomputes crc16 over the rest and appends it high byte
  // first; the packet must hold at least two bytes.
  packet.resize(packet.size() - 2);
  const std::uint16_t crc = crc16(packet);
  packet.push_back(static_cast<char>(crc >> 8));
  packet.push_back(static_cast<char>(crc & 0xFF));
  return packet;
}

TEST(SignedPackets, EveryKindTravelsSignedAndVerifies) {
  const KeyDir keys("signed_kinds", {{"master-0.key", kMaster0}});
  const std::uint64_t sender = fresh_context(), receiver = fresh_context(), plain = fresh_context();
  ASSERT_EQ(give_keys(sender, keys.str()), R"({"ok":true})");
  ASSERT_EQ(give_keys(receiver, keys.str()), R"({"ok":true})");
  const std::uint64_t unsigned_sender = fresh_context(), unsigned_receiver = fresh_context();

  // In every row the signed command byte is one above the plain one.
  static const struct {
    const std::string* text;
    std::uint8_t plain_cmd, signed_cmd;
  } kFacts[] = {{&kFirst, 63, 64}, {&kSame, 127, 128}, {&kChanged, 170, 171}, {&kMoved, 237, 238}};
  for (const auto& f : kFacts) {
    // Signed and unsigned senders get identical requests, so their packets can differ only by what
    // signing adds.
    RunRequest r(sender, *f.text);
    r.template_edits = true;
    RunRequest u(unsigned_sender, *f.text);
    u.template_edits = true;
    const std::string packet = run(r), unsigned_packet = run(u);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(static_cast<unsigned char>(packet[0]), f.signed_cmd);
    EXPECT_EQ(static_cast<unsigned char>(unsigned_packet[0]), f.plain_cmd);
    EXPECT_EQ(packet.size(), unsigned_packet.size() + 8) << "the key id and the tag";
    // Every signed packet is expected to carry 3 in its second byte.
    EXPECT_EQ(packet[1], 3);

    const std::string verified = decompress(receiver, packet);
    EXPECT_NE(verified.find(R"("secure":true)"), std::string::npos) << verified;
    const std::string reference = decompress(unsigned_receiver, unsigned_packet);
    EXPECT_EQ(fact_of(verified), fact_of(reference));
    // A receiver without keys reads the signed packet as its plain variant.
    EXPECT_EQ(fact_of(decompress(plain, packet)), fact_of(reference));
  }
}

TEST(SignedPackets, ForgedTamperedReplayedAndKeylessPacketsAreRefused) {
  const KeyDir keys("signed_refusals", {{"master-0.key", kMaster0}});
  const KeyDir other_keys("signed_other", {{"master-0.key", kMaster1}});
  const std::uint64_t sender = fresh_context(), forger = fresh_context();
  ASSERT_EQ(give_keys(sender, keys.str()), R"({"ok":true})");
  ASSERT_EQ(give_keys(forger, other_keys.str()), R"({"ok":true})");
  const std::string full = run(RunRequest(sender, kFirst));
  const std::string diff = run(RunRequest(sender, kChanged));
  // The forger first sends kFirst so that its kChanged comes out as a difference like the
  // sender's, but signed under kMaster1.
  const std::string forged_diff = [&] {
    (void)run(RunRequest(forger, kFirst));
    return run(RunRequest(forger, kChanged));
  }();

  // A new keyed receiver that has already taken full, so it knows the template and full's
  // timestamp; a fresh one per case keeps any state left by a refused packet from carrying over.
  const auto fresh_receiver = [&] {
    const std::uint64_t ctx = fresh_context();
    EXPECT_EQ(give_keys(ctx, keys.str()), R"({"ok":true})");
    EXPECT_EQ(error_of(decompress(ctx, full)), "");
    return ctx;
  };
  // Every byte before the CRC-16 flipped in turn, the CRC-16 made right again.
  for (const std::string* packet : {&full, &diff}) {
    // The bound i + 2 < size leaves the two CRC bytes alone, since with_crc rewrites them anyway.
    for (std::size_t i = 0; i + 2 < packet->size(); ++i) {
      const std::uint64_t receiver = fresh_receiver();
      std::string tampered = *packet;
      tampered[i] = static_cast<char>(tampered[i] ^ 0x5A);
      const std::string answer = decompress(receiver, with_crc(tampered));
      // The CRC is right again, so the refusal here can only come from the signature or the other
      // checks.
      EXPECT_NE(error_of(answer), "") << "byte " << i << " of " << to_hex(*packet) << ": " << answer;
      // Nothing changed: the genuine difference still applies and answers its fact.
      EXPECT_EQ(error_of(decompress(receiver, diff)), "") << "byte " << i;
    }
  }
  // Static, so both packets are built once, on first pass; the plain packet comes from a context
  // that has no keys.
  static const struct {
    const char* note;
    std::string packet;
  } kCases[] = {
      {"signed with another master's key", forged_diff},
      {"plain packet", run(RunRequest(fresh_context(), kChanged))},
  };
  for (const auto& c : kCases) {
    const std::uint64_t receiver = fresh_receiver();
    EXPECT_EQ(error_of(decompress(receiver, c.packet)), "not_authenticated") << c.note;
    EXPECT_EQ(error_of(decompress(receiver, diff)), "") << c.note << ": nothing changed";
  }
  // diff is newer than full: taking it once makes a second copy a replay and makes full older than
  // the device's newest.
  const std::uint64_t receiver = fresh_receiver();
  ASSERT_EQ(error_of(decompress(receiver, diff)), "");
  EXPECT_EQ(error_of(decompress(receiver, diff)), "not_authenticated") << "replayed";
  EXPECT_EQ(error_of(decompress(receiver, full)), "not_authenticated") << "an older packet";
}

TEST(SignedPackets, DeviceKeysSeparateDevicesAndRotateByKeyId) {
  // The receiver holds only device 305419896's key of kid 1; another device's key is no use.
  std::string device_key_hex;
  {
    std::string master(32, '\0');
    // Two hex digits per byte turn kMaster1 into its 32 raw bytes.
    for (std::size_t i = 0; i < 32; ++i) master[i] = static_cast<char>(std::stoi(kMaster1.substr(2 * i, 2), nullptr, 16));
    std::uint8_t key[16];
    ASSERT_EQ(vm_device_key_v1(reinterpret_cast<const uint8_t*>(master.data()), 32, kAid, key, sizeof key), 16);
    device_key_hex = to_hex(std::string_view(reinterpret_cast<const char*>(key), 16));
    // to_hex gives upper-case bytes separated by spaces (see the worked example), so spaces are
    // removed and letters lowered to match the key-file form of the master files.
    device_key_hex.erase(std::remove(device_key_hex.begin(), device_key_hex.end(), ' '), device_key_hex.end());
    for (char& c : device_key_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const KeyDir sender_keys("rotate_tx", {{"master-0.key", kMaster0}, {"master-1.key", kMaster1}});
  // The receiver has no master, only the key of device kAid under key id 1; the file name carries
  // both numbers.
  const KeyDir receiver_keys("rotate_rx", {{"device-305419896-1.key", device_key_hex}});
  const std::uint64_t sender = fresh_context(), receiver = fresh_context();
  ASSERT_EQ(give_keys(sender, sender_keys.str()), R"({"ok":true})");
  ASSERT_EQ(give_keys(receiver, receiver_keys.str()), R"({"ok":true})");
  const std::string full = run(RunRequest(sender, kFirst));
  // Two masters are given; the third byte of the full packet must name key id 1, the higher of the
  // two.
  EXPECT_EQ(full[2], 1) << "the sender signs with the newest key id";
  EXPECT_EQ(error_of(decompress(receiver, full)), "");
  const std::string other = run(RunRequest(sender, "42;node9.1.AYvP5WgA|t1>0.c1:yG|"));
  EXPECT_EQ(error_of(decompress(receiver, other)), "not_authenticated") << "no key for device 42 here";
}

// Both sides persist to their own roots, so dropping a context and reusing its id with the same
// root must bring back the newest timestamp.
TEST(SignedPackets, NewestTimestampSurvivesARestartOnBothSides) {
  const KeyDir keys("signed_restart", {{"master-0.key", kMaster0}});
  const ScratchRoot sender_root("signed_restart_tx"), receiver_root("signed_restart_rx");
  const std::uint64_t sender = fresh_context(), receiver = fresh_context();
  ASSERT_EQ(give_keys(sender, keys.str()), R"({"ok":true})");
  ASSERT_EQ(give_keys(receiver, keys.str()), R"({"ok":true})");
  const std::string full = run(RunRequest(sender, kFirst, {}, std::nullopt, sender_root.str()));
  const std::string beat = run(RunRequest(sender, kSame, {}, std::nullopt, sender_root.str()));
  // The same record a second time is not newer, so the sender answers with no packet at all.
  EXPECT_EQ(run(RunRequest(sender, kSame, {}, std::nullopt, sender_root.str())), "") << "not newer: no packet";
  ASSERT_EQ(error_of(decompress(receiver, full, receiver_root.str())), "");
  ASSERT_EQ(error_of(decompress(receiver, beat, receiver_root.str())), "");
  // The export returns 1 when it drops the context; the next call with this id starts over from
  // receiver_root.
  ASSERT_EQ(vm_context_drop_v1(receiver), 1);
  EXPECT_EQ(error_of(decompress(receiver, beat, receiver_root.str())), "not_authenticated")
      << "a restarted receiver still knows the newest packet it took";
  ASSERT_EQ(vm_context_drop_v1(sender), 1);
  EXPECT_EQ(run(RunRequest(sender, kSame, {}, std::nullopt, sender_root.str())), "")
      << "a restarted sender still counts forward";
}

TEST(SignedPackets, WorkedExampleOfTheProtocolPage) {
  // 32 bytes of 0xAA are the same master that the 64 'a' hex characters of the key file give.
  const std::string master(32, '\xAA');
  std::uint8_t key[16];
  ASSERT_EQ(vm_device_key_v1(reinterpret_cast<const uint8_t*>(master.data()), 32, kAid, key, sizeof key), 16);
  EXPECT_EQ(to_hex(std::string_view(reinterpret_cast<const char*>(key), sizeof key)),
            "74 BD 26 97 74 0A 58 09 C6 D9 C2 C5 02 50 CF 9B");
  const KeyDir keys("signed_example", {{"master-0.key", std::string(64, 'a')}});
  const std::uint64_t sender = fresh_context(), receiver = fresh_context();
  ASSERT_EQ(give_keys(sender, keys.str()), R"({"ok":true})");
  ASSERT_EQ(give_keys(receiver, keys.str()), R"({"ok":true})");
  const std::string full = run(RunRequest(sender, "305419896;node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|"));
  const std::string beat = run(RunRequest(sender, "305419896;node7.1.AYvP5Wvo|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|"));
  EXPECT_EQ(to_hex(beat), "80 03 00 98 E9 C0 13 2C DD 64 12 34 56 78 18 01 8B CF E5 6B E8 00 CE DA");
  EXPECT_EQ(error_of(decompress(receiver, full)), "");
  EXPECT_EQ(error_of(decompress(receiver, beat)), "");
}

// An empty directory, a missing one and a key file readable by others must each end in an error
// answer.
TEST(SignedPackets, KeyDirectoryErrors) {
  const ScratchRoot empty("keys_empty");
  const std::uint64_t ctx = fresh_context();
  EXPECT_NE(error_of(give_keys(ctx, empty.str())), "");
  EXPECT_NE(error_of(give_keys(ctx, empty.str() + "/missing")), "");
  const KeyDir loose("keys_loose", {{"master-0.key", kMaster0}});
  ::chmod((std::filesystem::path(loose.str()) / "master-0.key").c_str(), 0644);
  EXPECT_NE(error_of(give_keys(ctx, loose.str())), "") << "a key file open to others";
  // The context still takes plain packets: no keys were given.
  EXPECT_EQ(error_of(decompress(ctx, run(RunRequest(fresh_context(), kFirst)))), "");
}

}  // namespace
