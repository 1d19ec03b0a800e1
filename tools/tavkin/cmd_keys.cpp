// `tavkin keys`: master keys made, device keys derived for provisioning, and a key
// directory listed. Keys are shown by fingerprint unless --reveal; device keys are derived
// through vm_device_key_v1, so they are the library's.
#include <dirent.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "commands.h"
#include "keyfiles/key_file.h"
#include "keyfiles/key_file_name.h"
#include "keyfiles/key_hex.h"
#include "velmarinthos_tavkin.h"

namespace tavkin {
namespace {

using keyfiles::KeyFileName;
using keyfiles::KeyFileReading;
using keyfiles::kDeviceKeySize;
using keyfiles::kMasterKeySize;
using keyfiles::SecretBytes;

// Creates the key directory for its owner alone when it is missing (its parents as usual).
bool make_key_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  // Failures while creating the parents are ignored here; if a parent is missing, the `mkdir`
  // below fails and reports the error.
  std::error_code ec;
  const fs::path path(dir);
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // The directory is created with mode 0700, as narrowed further by the process umask.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // An existing directory is accepted as it is, and the function still returns true. Its mode is
  // only checked so the user can be warned when any group or other permission bit is set.
  if (errno == EEXIST && fs::is_directory(path, ec)) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      fmt::print(stderr, "tavkin keys: warning: {} is open to group or others (mode {:04o}); chmod 700 it\n", dir,
                 st.st_mode & 07777);
    }
    return true;
  }
  fmt::print(stderr, "tavkin keys new: cannot create {}: {}\n", dir, std::strerror(errno));
  return false;
}

// Used by `derive` and `show`, which need an existing directory; the message says whether the path
// is missing or is something other than a directory.
bool is_directory(const std::string& dir, const char* command) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  fmt::print(stderr, "tavkin keys {}: {}: {}\n", command, dir,
             std::filesystem::exists(dir, ec) ? "Not a directory" : "Directory does not exist");
  return false;
}

struct ShownFile {
  std::string name;
  std::optional<KeyFileName> key_name;
};

std::vector<ShownFile> key_files_of(const std::string& dir) {
  std::vector<ShownFile> files;
  // If the directory cannot be opened, the list comes back empty, which `run_keys_show` reports as
  // "no key files".
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return files;
  while (const dirent* entry = ::readdir(listing.get())) {
    // Only names that look like key files are listed. A name that looks right but does not parse
    // keeps an empty `key_name` and is shown as misnamed.
    if (keyfiles::looks_like_key_file(entry->d_name)) {
      files.push_back({entry->d_name, keyfiles::parse_key_file_name(entry->d_name)});
    }
  }
  // Masters first, then devices, each by aid and kid; misnamed files last.
  const auto order = [](const ShownFile& f) {
    // `!master` is false for masters, so they sort before devices. Misnamed files have 1 in the
    // first slot and fixed middle fields, so they sort last and among themselves by name only.
    return f.key_name ? std::tuple(0, !f.key_name->master, f.key_name->aid, f.key_name->kid, f.name)
                      : std::tuple(1, true, 0u, std::uint8_t{0}, f.name);
  };
  std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
  return files;
}

}  // namespace

int run_keys_new(const KeysNewOptions& options) {
  // `sodium_init` returns 1 when libsodium is already initialized, so only a negative value counts
  // as failure.
  if (sodium_init() < 0) {  // fails only without a source of random bytes
    fmt::print(stderr, "tavkin keys new: no source of random bytes\n");
    return 1;
  }
  if (!make_key_directory(options.dir)) return 1;
  SecretBytes master(kMasterKeySize);
  // The master key is filled with random bytes from libsodium.
  crypto_kdf_keygen(master.data());
  const std::string name = keyfiles::master_file_name(options.kid);
  // This path is built only for the success message; `write_key_file` takes the directory and name
  // separately.
  const std::string path = keyfiles::key_file_path(options.dir, name);
  std::string error;
  if (!keyfiles::write_key_file(options.dir, name, master.bytes(), error)) {
    fmt::print(stderr, "tavkin keys new: {}\n", error);
    return 1;
  }
  fmt::print("master key {} written to {} (fingerprint {})\n", options.kid, path,
             keyfiles::key_fingerprint(master.bytes()));
  return 0;
}

int run_keys_derive(const KeysDeriveOptions& options) {
  // A missing or non-directory path exits with 2; every other failure exits with 1.
  if (!is_directory(options.dir, "derive")) return 2;
  const std::string master_path = keyfiles::key_file_path(options.dir, keyfiles::master_file_name(options.kid));
  const KeyFileReading master = keyfiles::read_key_file(master_path, kMasterKeySize);
  if (!master.key) {
    fmt::print(stderr, "tavkin keys derive: {}: {}\n", master_path, master.error);
    return 1;
  }
  // The tool refuses to derive from a master that group or others can read, matching the warning
  // `keys show` gives for such files.
  if (master.open_to_others) {
    fmt::print(stderr, "tavkin keys derive: {}: open to group or others (mode {:04o}); chmod 600 it first\n",
               master_path, master.mode);
    return 1;
  }
  SecretBytes device(kDeviceKeySize);
  // `vm_device_key_v1` must report exactly `kDeviceKeySize` bytes written; any other return is
  // treated as no key.
  if (vm_device_key_v1(master.key->bytes().data(), kMasterKeySize, options.aid, device.data(), kDeviceKeySize) !=
      static_cast<std::int32_t>(kDeviceKeySize)) {
    fmt::print(stderr, "tavkin keys derive: the library derived no key\n");
    return 1;
  }
  const std::string name = keyfiles::device_file_name(options.aid, options.kid);
  const std::string path = keyfiles::key_file_path(options.dir, name);
  std::string error;
  if (!keyfiles::write_key_file(options.dir, name, device.bytes(), error)) {
    fmt::print(stderr, "tavkin keys derive: {}\n", error);
    return 1;
  }
  fmt::print("device key of {} under master {} written to {} (fingerprint {})\n", options.aid, options.kid, path,
             keyfiles::key_fingerprint(device.bytes()));
  return 0;
}

int run_keys_show(const KeysShowOptions& options) {
  if (!is_directory(options.dir, "show")) return 2;
  const auto files = key_files_of(options.dir);
  if (files.empty()) {
    fmt::print(stderr, "tavkin keys show: no key files under {}\n", options.dir);
    return 1;
  }
  // Exit 1 when a receiver loading this directory would refuse it.
  int status = 0;
  // The key column is 64 wide when keys are revealed as hex and 11 wide for fingerprints, passed
  // as the nested width argument.
  fmt::print("{:<6}  {:>3}  {:>10}  {:<{}}  {}\n", "kind", "kid", "device", options.reveal ? "key" : "fingerprint",
             options.reveal ? 64 : 11, "file");
  for (const ShownFile& file : files) {
    const std::string path = keyfiles::key_file_path(options.dir, file.name);
    if (!file.key_name) {
      fmt::print("{:<6}  {:>3}  {:>10}  {:<{}}  {}\n", "?", "-", "-", "-", options.reveal ? 64 : 11, file.name);
      fmt::print("  error: {}\n", keyfiles::kNameRule);
      status = 1;
      continue;
    }
    const KeyFileName& k = *file.key_name;
    // The expected key size follows the kind parsed from the file name, so a file whose size does
    // not match its kind fails to read.
    const KeyFileReading reading = keyfiles::read_key_file(path, k.master ? kMasterKeySize : kDeviceKeySize);
    // Without `--reveal`, only the fingerprint is printed, never the key bytes.
    const std::string shown = !reading.key  ? "-"
                              : options.reveal ? keyfiles::key_hex(reading.key->bytes())
                                               : keyfiles::key_fingerprint(reading.key->bytes());
    fmt::print("{:<6}  {:>3}  {:>10}  {:<{}}  {}\n", k.master ? "master" : "device", k.kid,
               k.master ? std::string("-") : std::to_string(k.aid), shown, options.reveal ? 64 : 11, file.name);
    // Both an unreadable key and a file open to group or others set exit status 1, because either
    // makes receivers refuse the directory. The listing continues, so every problem in the
    // directory is shown in one run.
    if (!reading.key) {
      fmt::print("  error: {}\n", reading.error);
      status = 1;
    } else if (reading.open_to_others) {
      fmt::print("  warning: open to group or others (mode {:04o}); receivers refuse the directory until: "
                 "chmod 600 {}\n",
                 reading.mode, path);
      status = 1;
    }
  }
  return status;
}

}  // namespace tavkin
