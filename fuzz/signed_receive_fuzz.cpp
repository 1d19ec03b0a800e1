// Arbitrary packets received by a context with keys (one master key, kid 0). Input: records
// joined by FE FD FC FB, each an option byte and packet bytes. Option bits 0-1: 0 the bytes
// as they are, 1 with their CRC-16 made right, 2 re-signed under the key of the device they
// name (route count 3, kid 0) then the CRC-16, 3 the bytes after a command byte, a template
// and a timestamp byte framed as a correctly signed packet of device 7 (bits 2-3 pick 64,
// 128, 171 or 238).
// Oracle: a packet is answered as a fact only when it verifies (its tag equals
// vm_packet_tag_v1 under the device key of vm_device_key_v1) and is newer than every fact
// its device gave before; a twin context without keys receives only what the keyed one
// took, and after every record a freshly signed heartbeat of the record's template answers
// alike on both, so a refused packet changed nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fusion_model.h"
#include "velmarinthos_tavkin.h"

namespace {

constexpr std::uint64_t kKeyedCtx = 0x51'6E'0001;
constexpr std::uint64_t kTwinCtx = 0x51'6E'0002;
constexpr std::string_view kKeyDir = "signed_receive_keys";
constexpr std::uint8_t kMaster[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t kSecure[] = {64, 128, 171, 238};
constexpr std::uint64_t kLastTimestamp = (std::uint64_t{1} << 48) - 1;
constexpr std::size_t kTagAt = 3, kTagLen = 7, kSignedHeader = 21;

// Writes the master key file once (owner-only, never replaced) and gives it to the keyed context.
void give_keys() {
  static const bool given = [] {
    ::mkdir(std::string(kKeyDir).c_str(), 0700);
    const std::string path = std::string(kKeyDir) + "/master-0.key";
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd >= 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text;
      for (const std::uint8_t b : kMaster) text += {kHex[b >> 4], kHex[b & 15]};
      text += '\n';
      FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    char out[256];
    const std::int32_t n = vm_context_keys_v1(kKeyedCtx, fuzz::bytes_of(kKeyDir), kKeyDir.size(),
                                              reinterpret_cast<std::uint8_t*>(out), sizeof out);
    FUZZ_CHECK(std::string_view(out, n > 0 ? static_cast<std::size_t>(n) : 0) == R"({"ok":true})");
    return true;
  }();
  (void)given;
}

std::uint32_t aid_of(std::string_view p) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[10])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[11])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[12])) << 8 | static_cast<std::uint8_t>(p[13]);
}

std::uint64_t timestamp_of(std::string_view p) {
  std::uint64_t ts = 0;
  for (std::size_t i = 15; i < kSignedHeader; ++i) ts = ts << 8 | static_cast<std::uint8_t>(p[i]);
  return ts;
}

// The tag the library computes for `p` under the device key of `aid`, or none for a packet
// whose layout has no tag.
std::optional<std::string> expected_tag(std::string_view p, std::uint32_t aid) {
  std::uint8_t key[16], tag[kTagLen];
  FUZZ_CHECK(vm_device_key_v1(kMaster, sizeof kMaster, aid, key, sizeof key) == 16);
  if (vm_packet_tag_v1(key, sizeof key, fuzz::bytes_of(p), p.size(), tag, sizeof tag) != kTagLen) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(tag), kTagLen);
}

// The body's CRC-8 (0x07, init 0, MSB first), as the sender writes after the body.
std::uint8_t crc8(std::string_view bytes) {
  std::uint8_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

void fix_crc(std::string& p) {
  if (p.size() < 2) return;
  const std::uint16_t crc = fuzz::crc16(std::string_view(p).substr(0, p.size() - 2));
  p[p.size() - 2] = static_cast<char>(crc >> 8);
  p[p.size() - 1] = static_cast<char>(crc);
}

bool is_secure(std::uint8_t cmd) {
  for (const std::uint8_t c : kSecure)
    if (c == cmd) return true;
  return false;
}

// Signed under the device's key of master 0 when its layout is that of a signed packet.
void sign(std::string& p) {
  if (p.size() < kSignedHeader + 3 || p[1] != 3 || p[2] != 0) return;
  if (const auto tag = expected_tag(p, aid_of(p))) p.replace(kTagAt, kTagLen, *tag);
  fix_crc(p);
}

// A signed packet of `aid`: secure command, kid 0, tag, device, template, timestamp, body,
// the body's CRC-8, CRC-16.
std::string signed_packet(std::uint8_t cmd, std::uint32_t aid, std::uint8_t tid, std::uint64_t ts,
                          std::string_view body) {
  fleetkit::RecordWriter w;
  w.u8(cmd).u8(3).u8(0);
  for (std::size_t i = 0; i < kTagLen; ++i) w.u8(0);
  w.u32(aid).u8(tid);
  for (int shift = 40; shift >= 0; shift -= 8) w.u8(static_cast<std::uint8_t>(ts >> shift));
  std::string p = w.bytes;
  p.append(body);
  p.push_back(static_cast<char>(crc8(body)));
  p.append(2, '\0');
  sign(p);
  return p;
}

// Verifies as the keyed context must check it: a secure command, route count 3, kid 0, a
// sound CRC-16 and the library's tag.
bool verifies(std::string_view p) {
  if (p.size() < kSignedHeader + 3 || !is_secure(static_cast<std::uint8_t>(p[0])) || p[1] != 3 || p[2] != 0)
    return false;
  const std::uint16_t crc = fuzz::crc16(p.substr(0, p.size() - 2));
  if (static_cast<std::uint8_t>(p[p.size() - 2]) != crc >> 8 || static_cast<std::uint8_t>(p.back()) != (crc & 0xFF))
    return false;
  const auto tag = expected_tag(p, aid_of(p));
  return tag && *tag == p.substr(kTagAt, kTagLen);
}

struct Received {
  std::int32_t outcome = -1;
  std::string fact;
};

Received receive(std::uint64_t ctx, std::string_view packet) {
  Received got;
  const auto collect = [](void* user, const vm_received_v1* r) {
    auto* g = static_cast<Received*>(user);
    g->outcome = r->outcome;
    if (r->fact != nullptr) g->fact.assign(reinterpret_cast<const char*>(r->fact), r->fact_len);
  };
  FUZZ_CHECK(vm_receive_packet_v1(ctx, nullptr, 0, 0, fuzz::bytes_of(packet), packet.size(), collect, &got) == 1);
  return got;
}

const std::string& genuine_full() {
  static const std::string packet =
      signed_packet(64, 7, 24, 0x018BCFE56800, "truck.1.AYvP5WgA|t>0.c1:yG|&u4pruydq|");
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  give_keys();
  vm_context_drop_v1(kKeyedCtx);  // keys stay with the context number
  vm_context_drop_v1(kTwinCtx);
  std::map<std::uint32_t, std::uint64_t> newest_taken;  // per device, from facts answered
  std::map<std::uint32_t, std::uint64_t> newest_seen;   // per device, of every verified packet
  const Received first = receive(kKeyedCtx, genuine_full());
  FUZZ_CHECK(first.outcome == VM_RECEIVED);
  FUZZ_CHECK(receive(kTwinCtx, genuine_full()).fact == first.fact);
  newest_taken[7] = newest_seen[7] = timestamp_of(genuine_full());

  std::uint64_t clock = 0x018BCFE56900;
  for (std::string_view record : fuzz::split_records(fuzz::text_of(data, size))) {
    if (record.empty()) continue;
    const auto options = static_cast<std::uint8_t>(record[0]);
    std::string packet(record.substr(1));
    switch (options & 3) {
      case 1: fix_crc(packet); break;
      case 2: sign(packet); break;
      case 3: {
        if (packet.size() < 2) continue;
        const std::uint8_t cmd = kSecure[options >> 2 & 3];
        const auto tid = static_cast<std::uint8_t>(packet[0]);
        const std::uint64_t ts = clock + static_cast<std::uint8_t>(packet[1]) - 128;
        packet = signed_packet(cmd, 7, tid, ts, std::string_view(packet).substr(2));
        break;
      }
      default: break;
    }

    const bool genuine = verifies(packet);
    const std::uint32_t aid = packet.size() >= kSignedHeader ? aid_of(packet) : 0;
    const std::uint64_t ts = packet.size() >= kSignedHeader ? timestamp_of(packet) : 0;
    const Received got = receive(kKeyedCtx, packet);
    if (!genuine) {
      FUZZ_CHECK(got.outcome == VM_RECEIVE_NOT_AUTHENTICATED || got.outcome == VM_RECEIVE_CRC_MISMATCH ||
                 got.outcome == VM_RECEIVE_MALFORMED);
      FUZZ_CHECK(got.fact.empty());
      continue;
    }
    std::uint64_t& seen = newest_seen[aid];
    if (ts > seen) FUZZ_CHECK(got.outcome != VM_RECEIVE_NOT_AUTHENTICATED);
    if (got.outcome == VM_RECEIVED) {
      if (const auto it = newest_taken.find(aid); it != newest_taken.end()) FUZZ_CHECK(ts > it->second);
      newest_taken[aid] = ts;
    }
    seen = std::max(seen, ts);
    // Past the keys, the twin without keys answers the packet alike; a packet refused for
    // its keys never reaches the twin.
    if (got.outcome != VM_RECEIVE_NOT_AUTHENTICATED) {
      const Received twin = receive(kTwinCtx, packet);
      FUZZ_CHECK(twin.outcome == got.outcome);
      FUZZ_CHECK(twin.fact == got.fact);
    }

    // A fresh genuine heartbeat of the record's template answers on both contexts alike:
    // whatever the keyed context refused left its templates as the twin's.
    clock += 1000;
    const std::uint64_t beat_ts = std::max(seen, clock) + 1;
    if (beat_ts > kLastTimestamp) continue;
    seen = beat_ts;
    const std::string beat = signed_packet(128, aid, static_cast<std::uint8_t>(packet[14]), beat_ts, "");
    const Received keyed = receive(kKeyedCtx, beat);
    const Received twin = receive(kTwinCtx, beat);
    FUZZ_CHECK(keyed.outcome != VM_RECEIVE_NOT_AUTHENTICATED);
    FUZZ_CHECK(keyed.outcome == twin.outcome);
    FUZZ_CHECK(keyed.fact == twin.fact);
    if (keyed.outcome == VM_RECEIVED) newest_taken[aid] = beat_ts;
  }
  return 0;
}
