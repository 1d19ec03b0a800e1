// The tag of a signed packet: the first 7 bytes of SipHash-2-4 under the sending device's
// key. It rides in the route, so a receiver of the published packets reads a signed packet
// as its plain variant (it takes only the last route entry as the source):
//
//   0 cmd (secure variant) | 1 c = 3 | 2 kid | 3..9 tag | 10..13 aid | 14 tid
//   | 15..20 timestamp | body | check byte | CRC-16
//
// The tag covers every byte before the CRC-16, its own 7 bytes read as zeros; the CRC-16
// covers the tag. Pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "auth/device_keys.h"
#include "support/bytes.h"
#include "wire/packet_header.h"

namespace vm {

inline constexpr std::uint8_t kSignedRouteCount = 3;
inline constexpr std::size_t kKidOffset = 2;
inline constexpr std::size_t kTagOffset = 3;
inline constexpr std::size_t kTagSize = 7;
inline constexpr std::size_t kSignedAidOffset = 10;
inline constexpr std::size_t kSignedTidOffset = 14;
inline constexpr std::size_t kSignedTimestampOffset = 15;
inline constexpr std::size_t kSignedBodyOffset = 21;
// Header, check byte and CRC-16 around an empty body.
inline constexpr std::size_t kMinSignedPacketSize = kSignedBodyOffset + 3;

static_assert(kSignedAidOffset == 2 + 4 * (kSignedRouteCount - 1), "the source is the last route entry");
static_assert(kSignedBodyOffset == body_offset(kSignedRouteCount));
static_assert(header_fits(kMinSignedPacketSize, kSignedRouteCount) &&
              !header_fits(kMinSignedPacketSize - 1, kSignedRouteCount));

using PacketTag = std::array<std::uint8_t, kTagSize>;

// Whether `packet` has the signed layout: route count 3 and room for header and trailer.
[[nodiscard]] bool has_signed_layout(ByteSpan packet) noexcept;

// The kid of a packet with the signed layout; nullopt for any other.
[[nodiscard]] std::optional<std::uint8_t> packet_kid(ByteSpan packet) noexcept;

// The tag of a packet with the signed layout, whatever its tag bytes hold. A packet of any
// other layout is a caller's fault (has_signed_layout says which are fine).
[[nodiscard]] PacketTag packet_tag(const DeviceKey& key, ByteSpan packet) noexcept;

// Writes `kid` and the tag into a framed packet with the signed layout (secure command and
// zeros in the kid and tag bytes are the framer's part), then its CRC-16. Any other layout
// is a caller's fault.
void sign_packet(std::span<char> packet, std::uint8_t kid, const DeviceKey& key) noexcept;

// Whether `packet` has the signed layout and carries the tag of `key`, compared in constant
// time. The CRC-16 is not the tag's business: the receiver checks it as for every packet.
[[nodiscard]] bool verify_packet(ByteSpan packet, const DeviceKey& key) noexcept;

}  // namespace vm
