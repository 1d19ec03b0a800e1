#include "auth/device_keys.h"

#include <sodium.h>

#include <array>
#include <atomic>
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

namespace {

std::atomic<std::uint64_t> next_ring_serial{1};

// The keys derived lately on this thread, by (ring, device, kid): deriving costs a keyed
// BLAKE2b, about as much as the rest of a packet's work, and a receiver meets the same few
// devices packet after packet. Direct-mapped; a ring's serial is never reused, so an entry
// of a ring that is gone is never met again.
struct DerivedKey {
  std::uint64_t ring = 0;  // 0: empty
  DeviceId aid{};
  std::uint8_t kid = 0;
  DeviceKey key{};
};
constexpr std::size_t kDerivedKeys = 256;

struct DerivedKeys {
  std::array<DerivedKey, kDerivedKeys> entries{};
  ~DerivedKeys() { sodium_memzero(entries.data(), sizeof entries); }
};

DeviceKey derived(std::uint64_t ring, const MasterKey& master, DeviceId aid, std::uint8_t kid) noexcept {
  thread_local DerivedKeys cache;
  DerivedKey& e = cache.entries[(raw(aid) * 0x9E3779B1u + kid) >> 24];
  if (e.ring != ring || e.aid != aid || e.kid != kid) e = DerivedKey{ring, aid, kid, derive_device_key(master, aid)};
  return e.key;
}

}  // namespace

KeyRing::KeyRing() : serial_(next_ring_serial.fetch_add(1, std::memory_order_relaxed)) {}

KeyRing::KeyRing(const KeyRing& other)
    : serial_(next_ring_serial.fetch_add(1, std::memory_order_relaxed)), masters_(other.masters_),
      devices_(other.devices_) {}

KeyRing& KeyRing::operator=(const KeyRing& other) {
  masters_ = other.masters_;
  devices_ = other.devices_;
  serial_ = next_ring_serial.fetch_add(1, std::memory_order_relaxed);
  return *this;
}

KeyRing::KeyRing(KeyRing&& other) noexcept
    : serial_(next_ring_serial.fetch_add(1, std::memory_order_relaxed)), masters_(std::move(other.masters_)),
      devices_(std::move(other.devices_)) {}

KeyRing& KeyRing::operator=(KeyRing&& other) noexcept {
  masters_ = std::move(other.masters_);
  devices_ = std::move(other.devices_);
  serial_ = next_ring_serial.fetch_add(1, std::memory_order_relaxed);
  return *this;
}

KeyRing::~KeyRing() {
  for (auto& [kid, key] : masters_) sodium_memzero(key.data(), key.size());
  for (auto& [name, key] : devices_) sodium_memzero(key.data(), key.size());
}

// A ring that changes takes a new serial, so that no key derived before is taken for it.
bool KeyRing::add_master(std::uint8_t kid, const MasterKey& key) {
  serial_ = next_ring_serial.fetch_add(1, std::memory_order_relaxed);
  return masters_.try_emplace(kid, key).second;
}

bool KeyRing::add_device_key(DeviceId aid, std::uint8_t kid, const DeviceKey& key) {
  serial_ = next_ring_serial.fetch_add(1, std::memory_order_relaxed);
  return devices_.try_emplace({aid, kid}, key).second;
}

std::optional<DeviceKey> KeyRing::find(DeviceId aid, std::uint8_t kid) const noexcept {
  if (const auto device = devices_.find({aid, kid}); device != devices_.end()) return device->second;
  if (const auto master = masters_.find(kid); master != masters_.end()) return derived(serial_, master->second, aid, kid);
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
    return std::pair{kid, derived(serial_, master, aid, kid)};
  }
  return std::nullopt;
}

}  // namespace vm
