#include "auth/device_keys.h"

#include <sodium.h>

#include <iterator>

#include "support/fault.h"

namespace vm {

static_assert(sizeof kDeviceKeyContext - 1 == crypto_kdf_CONTEXTBYTES);
static_assert(std::tuple_size_v<MasterKey> == crypto_kdf_KEYBYTES);
static_assert(std::tuple_size_v<DeviceKey> >= crypto_kdf_BYTES_MIN);

DeviceKey derive_device_key(const MasterKey& master, DeviceId aid) noexcept {
  DeviceKey key;
  // Fails only for a subkey size outside libsodium's bounds, which the asserts above exclude.
  VM_CHECK(crypto_kdf_derive_from_key(key.data(), key.size(), raw(aid), kDeviceKeyContext, master.data()) == 0);
  return key;
}

KeyRing::~KeyRing() {
  for (auto& [kid, key] : masters_) sodium_memzero(key.data(), key.size());
  for (auto& [name, key] : devices_) sodium_memzero(key.data(), key.size());
}

bool KeyRing::add_master(std::uint8_t kid, const MasterKey& key) { return masters_.try_emplace(kid, key).second; }

bool KeyRing::add_device_key(DeviceId aid, std::uint8_t kid, const DeviceKey& key) {
  return devices_.try_emplace({aid, kid}, key).second;
}

std::optional<DeviceKey> KeyRing::find(DeviceId aid, std::uint8_t kid) const noexcept {
  if (const auto device = devices_.find({aid, kid}); device != devices_.end()) return device->second;
  if (const auto master = masters_.find(kid); master != masters_.end()) return derive_device_key(master->second, aid);
  return std::nullopt;
}

std::optional<std::pair<std::uint8_t, DeviceKey>> KeyRing::sending_key(DeviceId aid) const noexcept {
  // The device's keys are adjacent in the map, ordered by kid: the last one up to
  // (aid, 255) is its highest, when it is the device's at all.
  const auto after = devices_.upper_bound({aid, 255});
  if (after != devices_.begin() && std::prev(after)->first.first == aid) {
    const auto& [name, key] = *std::prev(after);
    return std::pair{name.second, key};
  }
  if (!masters_.empty()) {
    const auto& [kid, master] = *masters_.rbegin();
    return std::pair{kid, derive_device_key(master, aid)};
  }
  return std::nullopt;
}

}  // namespace vm
