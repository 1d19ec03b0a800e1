#include "auth/key_files.h"

#include <dirent.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "keyfiles/key_file.h"
#include "keyfiles/key_file_name.h"
#include "support/fault.h"

namespace vm {
namespace {

static_assert(keyfiles::kMasterKeySize == MasterKey{}.size() && keyfiles::kDeviceKeySize == DeviceKey{}.size());

// The key of `size` bytes in the file `name` of the open directory `dir_fd`; nullopt with
// `error` naming the file when it cannot be read, is malformed or is open to group or others.
template <std::size_t size>
std::optional<std::array<std::uint8_t, size>> read_key(int dir_fd, const std::string& path, const std::string& name,
                                                       std::string& error) {
  const keyfiles::KeyFileReading reading = keyfiles::read_key_file(dir_fd, name, size);
  if (reading.open_to_others) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", reading.mode);
    error = path + ": readable or writable by group or others (mode " + mode +
            "); a key file must be its owner's alone (chmod 600)";
    return std::nullopt;
  }
  if (!reading.key) {
    error = path + ": " + reading.error;
    return std::nullopt;
  }
  std::array<std::uint8_t, size> key;
  std::copy_n(reading.key->bytes().begin(), size, key.begin());
  return key;
}

bool load_key_file(KeyRing& ring, int dir_fd, const std::string& dir, const std::string& name,
                   std::string& error) {
  const std::string path = keyfiles::key_file_path(dir, name);
  const auto parsed = keyfiles::parse_key_file_name(name);
  if (!parsed) {
    error = path + ": " + std::string(keyfiles::kNameRule);
    return false;
  }
  // Each key has one file name, so a fresh ring never holds a key twice.
  if (parsed->master) {
    auto key = read_key<keyfiles::kMasterKeySize>(dir_fd, path, name, error);
    if (!key) return false;
    VM_CHECK(ring.add_master(parsed->kid, *key));
    sodium_memzero(key->data(), key->size());
  } else {
    auto key = read_key<keyfiles::kDeviceKeySize>(dir_fd, path, name, error);
    if (!key) return false;
    VM_CHECK(ring.add_device_key(DeviceId{parsed->aid}, parsed->kid, *key));
    sodium_memzero(key->data(), key->size());
  }
  return true;
}

}  // namespace

bool write_master_key_file(const std::string& dir, std::uint8_t kid, const MasterKey& key, std::string& error) {
  return keyfiles::write_key_file(dir, keyfiles::master_file_name(kid), key, error);
}

bool write_device_key_file(const std::string& dir, DeviceId aid, std::uint8_t kid, const DeviceKey& key,
                           std::string& error) {
  return keyfiles::write_key_file(dir, keyfiles::device_file_name(raw(aid), kid), key, error);
}

std::optional<KeyRing> load_key_directory(const std::string& dir, std::string& error) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!listing) {
    error = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (keyfiles::looks_like_key_file(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Sorted, so that of several faults the same one is named every time.
  std::sort(names.begin(), names.end());
  KeyRing ring;
  for (const std::string& name : names) {
    if (!load_key_file(ring, ::dirfd(listing.get()), dir, name, error)) return std::nullopt;
  }
  return ring;
}

}  // namespace vm
