#include "auth/packet_tag.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "support/fault.h"
#include "wire/crc.h"

namespace vm {
namespace {

static_assert(std::tuple_size_v<DeviceKey> == crypto_shorthash_KEYBYTES);
static_assert(kTagSize < crypto_shorthash_BYTES);

// Most packets are a few dozen bytes; a full packet of a long text goes to the heap.
constexpr std::size_t kStackCopy = 512;

PacketTag tag_of_covered(const DeviceKey& key, std::uint8_t* covered, std::size_t size) noexcept {
  std::fill_n(covered + kTagOffset, kTagSize, std::uint8_t{0});
  std::uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, covered, size, key.data());
  PacketTag tag;
  std::copy_n(hash, kTagSize, tag.begin());
  return tag;
}

}  // namespace

bool has_signed_layout(ByteSpan packet) noexcept {
  return packet.size() >= kMinSignedPacketSize && packet[1] == kSignedRouteCount;
}

std::optional<std::uint8_t> packet_kid(ByteSpan packet) noexcept {
  if (!has_signed_layout(packet)) return std::nullopt;
  return packet[kKidOffset];
}

PacketTag packet_tag(const DeviceKey& key, ByteSpan packet) noexcept {
  VM_CHECK(has_signed_layout(packet));
  // SipHash has no incremental form in libsodium: hash a copy with the tag bytes zeroed.
  const std::size_t covered = packet.size() - 2;
  if (covered <= kStackCopy) {
    std::uint8_t copy[kStackCopy];
    std::copy_n(packet.data(), covered, copy);
    return tag_of_covered(key, copy, covered);
  }
  std::vector<std::uint8_t> copy(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(covered));
  return tag_of_covered(key, copy.data(), covered);
}

void sign_packet(std::span<char> packet, std::uint8_t kid, const DeviceKey& key) noexcept {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  VM_CHECK(has_signed_layout(bytes));
  packet[kKidOffset] = static_cast<char>(kid);
  // The framer leaves the tag bytes zero: then the packet is hashed where it lies.
  PacketTag tag;
  if (std::all_of(bytes.begin() + kTagOffset, bytes.begin() + kTagOffset + kTagSize, [](std::uint8_t b) { return b == 0; })) {
    std::uint8_t hash[crypto_shorthash_BYTES];
    crypto_shorthash(hash, bytes.data(), bytes.size() - 2, key.data());
    std::copy_n(hash, kTagSize, tag.begin());
  } else {
    tag = packet_tag(key, bytes);
  }
  std::copy(tag.begin(), tag.end(), packet.begin() + kTagOffset);
  const std::size_t n = packet.size();
  const std::uint16_t crc = packet_crc16(bytes.first(n - 2));
  packet[n - 2] = static_cast<char>(crc >> 8);
  packet[n - 1] = static_cast<char>(crc & 0xFF);
}

bool verify_packet(ByteSpan packet, const DeviceKey& key) noexcept {
  if (!has_signed_layout(packet)) return false;
  const PacketTag expected = packet_tag(key, packet);
  return sodium_memcmp(expected.data(), packet.data() + kTagOffset, kTagSize) == 0;
}

}  // namespace vm
