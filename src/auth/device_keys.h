// Keys of packet authentication: a 32-byte master key per key id (kid, 0..255), the 16-byte
// key of one device derived from it, and a KeyRing holding both. A receiver holds the old and
// the new master while keys rotate; a device holds only its own key. A KeyRing is a plain
// value: its const calls may run in parallel, changes need the caller's exclusion. It wipes
// the key bytes it held when it is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "support/ids.h"

namespace vm {

using MasterKey = std::array<std::uint8_t, 32>;
using DeviceKey = std::array<std::uint8_t, 16>;

// The key derivation's context: part of every device key, so it never changes.
inline constexpr char kDeviceKeyContext[] = "tavkindv";

// The device key of `aid` under `master`: libsodium's KDF with the aid as subkey id.
[[nodiscard]] DeviceKey derive_device_key(const MasterKey& master, DeviceId aid) noexcept;

class KeyRing {
 public:
  KeyRing();
  KeyRing(const KeyRing& other);
  KeyRing(KeyRing&& other) noexcept;
  KeyRing& operator=(const KeyRing& other);
  KeyRing& operator=(KeyRing&& other) noexcept;
  ~KeyRing();

  // False (and the ring unchanged) when it already holds a key under the same name: a key
  // is never replaced behind its holder's back.
  [[nodiscard]] bool add_master(std::uint8_t kid, const MasterKey& key);
  [[nodiscard]] bool add_device_key(DeviceId aid, std::uint8_t kid, const DeviceKey& key);

  // The key of (aid, kid): the device key given for it, else the one derived from master
  // `kid`, else none.
  [[nodiscard]] std::optional<DeviceKey> find(DeviceId aid, std::uint8_t kid) const noexcept;

  [[nodiscard]] bool holds_any() const noexcept { return !masters_.empty() || !devices_.empty(); }

  // The kid and key a sender signs `aid`'s packets with: the device key of `aid` with the
  // highest kid, else the key derived from the master with the highest kid, else none.
  [[nodiscard]] std::optional<std::pair<std::uint8_t, DeviceKey>> sending_key(DeviceId aid) const noexcept;

 private:
  // Names this ring's contents among every ring of the process, for the keys derived from
  // it that each thread keeps (derivation costs a keyed BLAKE2b per call).
  std::uint64_t serial_;
  std::map<std::uint8_t, MasterKey> masters_;
  std::map<std::pair<DeviceId, std::uint8_t>, DeviceKey> devices_;
};

}  // namespace vm
