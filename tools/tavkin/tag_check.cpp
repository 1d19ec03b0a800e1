// Tags of signed packets; see tag_check.h.
#include "tag_check.h"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "keyfiles/key_file.h"
#include "keyfiles/key_file_name.h"
#include "velmarinthos_tavkin.h"

namespace tavkin {
namespace {

using keyfiles::device_file_name;
using keyfiles::kDeviceKeySize;
using keyfiles::KeyFileReading;
using keyfiles::kMasterKeySize;
using keyfiles::master_file_name;
using keyfiles::SecretBytes;

// A signed packet's tag is the 7 bytes starting at offset 3.
constexpr std::size_t kTagOffset = 3, kTagSize = 7;

// On success key is set and detail names where the key came from; otherwise detail says why there
// is none.
struct FoundKey {
  std::optional<SecretBytes> key;  // the device key
  std::string detail;
};

// The key file's bytes, or why it cannot be used (`detail`).
std::optional<SecretBytes> usable_key(const std::string& path, std::size_t size, std::string& detail) {
  // Reads the file expecting `size` bytes. A read error, or a mode open to group or others, gives
  // nullopt with detail holding the path and reason; the mode is printed as four octal digits,
  // such as 0644.
  KeyFileReading reading = keyfiles::read_key_file(path, size);
  if (!reading.key) {
    detail = fmt::format("{}: {}", path, reading.error);
    return std::nullopt;
  }
  if (reading.open_to_others) {
    detail = fmt::format("{}: open to group or others (mode {:04o}), so receivers refuse it", path, reading.mode);
    return std::nullopt;
  }
  return std::move(reading.key);
}

FoundKey find_device_key(const std::string& dir, std::uint32_t aid, std::uint8_t kid) {
  std::error_code ec;
  std::string detail;
  const std::string device_path = keyfiles::key_file_path(dir, device_file_name(aid, kid));
  // A device file, when present, decides alone: if it is unusable, the master key is not tried. An
  // error from exists counts as no file.
  if (std::filesystem::exists(device_path, ec)) {
    auto key = usable_key(device_path, kDeviceKeySize, detail);
    return key ? FoundKey{std::move(key), device_path} : FoundKey{std::nullopt, std::move(detail)};
  }
  const std::string master_path = keyfiles::key_file_path(dir, master_file_name(kid));
  if (!std::filesystem::exists(master_path, ec)) {
    return {std::nullopt, fmt::format("no {} nor {} in {}", device_file_name(aid, kid), master_file_name(kid), dir)};
  }
  const auto master = usable_key(master_path, kMasterKeySize, detail);
  if (!master) return {std::nullopt, std::move(detail)};
  // The library returns how many key bytes it wrote; anything but kDeviceKeySize is a failure.
  SecretBytes key(kDeviceKeySize);
  if (vm_device_key_v1(master->bytes().data(), master->bytes().size(), aid, key.data(), kDeviceKeySize) !=
      static_cast<std::int32_t>(kDeviceKeySize)) {
    return {std::nullopt, fmt::format("the library derived no key from {}", master_path)};
  }
  return {std::move(key), fmt::format("derived from {}", master_path)};
}

}  // namespace

TagCheck check_tag(std::string_view packet, std::uint32_t aid, std::uint8_t kid, const std::string& dir) {
  FoundKey found = find_device_key(dir, aid, kid);
  if (!found.key) return {TagVerdict::no_key, std::move(found.detail)};
  std::array<std::uint8_t, kTagSize> tag{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
  if (vm_packet_tag_v1(found.key->bytes().data(), kDeviceKeySize, bytes, packet.size(), tag.data(), tag.size()) !=
      static_cast<std::int32_t>(kTagSize)) {
    return {TagVerdict::does_not_verify, "the library computes no tag for this packet"};
  }
  // Compares the computed tag with the stored one through sodium_memcmp, whose time does not
  // depend on where they differ. A library failure to compute a tag gives does_not_verify, while a
  // missing or refused key gives no_key.
  const bool same = sodium_memcmp(tag.data(), bytes + kTagOffset, kTagSize) == 0;
  return {same ? TagVerdict::verifies : TagVerdict::does_not_verify, std::move(found.detail)};
}

}  // namespace tavkin
