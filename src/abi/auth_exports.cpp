// C exports of packet authentication: a device's key from its master, and a packet's tag.
#include <sodium.h>

#include <algorithm>

#include "auth/device_keys.h"
#include "auth/packet_tag.h"
#include "velmarinthos_tavkin.h"

extern "C" int32_t vm_device_key_v1(const uint8_t* master, size_t master_len, uint32_t aid, uint8_t* out,
                                    size_t cap) noexcept {
  vm::MasterKey key;
  vm::DeviceKey device;
  // Returns 0 and writes nothing when either buffer is null, the master is not exactly a MasterKey
  // long, or `out` has less room than a device key.
  if (master == nullptr || out == nullptr || master_len != key.size() || cap < device.size()) return 0;
  std::copy_n(master, key.size(), key.begin());
  device = vm::derive_device_key(key, vm::DeviceId{aid});
  std::copy(device.begin(), device.end(), out);
  // Both stack copies are wiped before returning, so neither the master nor the derived key stays
  // in this frame; success returns the bytes written, the DeviceKey size.
  sodium_memzero(key.data(), key.size());
  sodium_memzero(device.data(), device.size());
  return static_cast<int32_t>(device.size());
}

extern "C" int32_t vm_packet_tag_v1(const uint8_t* key, size_t key_len, const uint8_t* packet, size_t len,
                                    uint8_t* out, size_t cap) noexcept {
  vm::DeviceKey device;
  // The packet must have the signed layout before any key byte is copied, so a rejected call never
  // holds the key.
  if (key == nullptr || packet == nullptr || out == nullptr || key_len != device.size() || cap < vm::kTagSize ||
      !vm::has_signed_layout({packet, len})) {
    return 0;
  }
  std::copy_n(key, device.size(), device.begin());
  const vm::PacketTag tag = vm::packet_tag(device, {packet, len});
  std::copy(tag.begin(), tag.end(), out);
  // The key copy is wiped; the tag itself goes only to `out`.
  sodium_memzero(device.data(), device.size());
  return static_cast<int32_t>(tag.size());
}
