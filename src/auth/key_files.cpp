#include "auth/key_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "support/fault.h"

namespace vm {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kMasterPrefix = "master-", kDevicePrefix = "device-", kSuffix = ".key";

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Key text that is wiped when it goes, so no copy of a key lingers in freed memory.
struct KeyText {
  std::string text;
  ~KeyText() { sodium_memzero(text.data(), text.size()); }
};

std::string path_in(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string system_error(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

// A number as key file names write it: decimal digits without a sign or a leading zero,
// so that each key has exactly one file name.
std::optional<std::uint32_t> plain_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The value of a lowercase hex digit; -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct KeyFileName {
  bool master = false;
  DeviceId aid{};
  std::uint8_t kid = 0;
};

bool looks_like_key_file(std::string_view name) {
  return (name.starts_with(kMasterPrefix) || name.starts_with(kDevicePrefix)) && name.ends_with(kSuffix);
}

// The key a file name stands for; nullopt for a name that looks like a key file's but is not one.
std::optional<KeyFileName> parse_key_file_name(std::string_view name) {
  const bool master = name.starts_with(kMasterPrefix);
  std::string_view numbers = name.substr(kMasterPrefix.size());
  numbers.remove_suffix(std::min(numbers.size(), kSuffix.size()));
  KeyFileName parsed;
  parsed.master = master;
  if (!master) {
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto aid = plain_decimal(numbers.substr(0, dash), UINT32_MAX);
    if (!aid) return std::nullopt;
    parsed.aid = DeviceId{*aid};
    numbers.remove_prefix(dash + 1);
  }
  const auto kid = plain_decimal(numbers, 255);
  if (!kid) return std::nullopt;
  parsed.kid = static_cast<std::uint8_t>(*kid);
  return parsed;
}

bool write_key_file(const std::string& dir, const std::string& name, ByteSpan key, std::string& error) {
  const std::string path = path_in(dir, name);
  KeyText line;
  for (const std::uint8_t b : key) {
    line.text.push_back(kHexDigits[b >> 4]);
    line.text.push_back(kHexDigits[b & 0xF]);
  }
  line.text.push_back('\n');

  // O_EXCL: an existing file, a planted link among them, fails instead of being replaced.
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = errno == EEXIST ? path + ": exists; a key file is never replaced" : system_error(path, errno);
    return false;
  }
  std::size_t written = 0;
  while (written < line.text.size()) {
    const ssize_t n = ::write(fd.get(), line.text.data() + written, line.text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written != line.text.size() || ::fsync(fd.get()) != 0) {
    error = system_error(path, errno);
    ::unlink(path.c_str());
    return false;
  }
  // The new name survives a power loss once its directory reaches the disk as well; a file
  // system that cannot sync directories still has the file.
  const FileDescriptor parent(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() >= 0) (void)::fsync(parent.get());
  return true;
}

// Reads the key of `size` bytes from the file `name` of the open directory `dir_fd`.
template <std::size_t size>
std::optional<std::array<std::uint8_t, size>> read_key_file(int dir_fd, const std::string& path,
                                                            const std::string& name, std::string& error) {
  // O_NONBLOCK: a FIFO under a key file's name must not hang the load.
  const FileDescriptor fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    error = system_error(path, errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = path + ": readable or writable by group or others (mode " + mode +
            "); a key file must be its owner's alone (chmod 600)";
    return std::nullopt;
  }
  const std::string malformed = path + ": not a key file: it must hold " + std::to_string(2 * size) +
                                " lowercase hex digits and a newline";
  KeyText line;
  line.text.resize(2 * size + 2);  // one byte more than a key file holds, to see a longer one
  std::size_t got = 0;
  while (got < line.text.size()) {
    const ssize_t n = ::read(fd.get(), line.text.data() + got, line.text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = system_error(path, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != 2 * size + 1 || line.text[2 * size] != '\n') {
    error = malformed;
    return std::nullopt;
  }
  std::array<std::uint8_t, size> key;
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = hex_digit(line.text[2 * i]), lo = hex_digit(line.text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(key.data(), key.size());
      error = malformed;
      return std::nullopt;
    }
    key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return key;
}

bool load_key_file(KeyRing& ring, int dir_fd, const std::string& dir, const std::string& name,
                   std::string& error) {
  const std::string path = path_in(dir, name);
  const auto parsed = parse_key_file_name(name);
  if (!parsed) {
    error = path + ": not a key file name: master-<kid>.key or device-<aid>-<kid>.key, kid 0 to 255, "
                   "numbers in plain decimal";
    return false;
  }
  // Each key has one file name, so a fresh ring never holds a key twice.
  if (parsed->master) {
    auto key = read_key_file<32>(dir_fd, path, name, error);
    if (!key) return false;
    VM_CHECK(ring.add_master(parsed->kid, *key));
    sodium_memzero(key->data(), key->size());
  } else {
    auto key = read_key_file<16>(dir_fd, path, name, error);
    if (!key) return false;
    VM_CHECK(ring.add_device_key(parsed->aid, parsed->kid, *key));
    sodium_memzero(key->data(), key->size());
  }
  return true;
}

}  // namespace

std::string master_key_file_name(std::uint8_t kid) {
  return std::string(kMasterPrefix) + std::to_string(kid) + std::string(kSuffix);
}

std::string device_key_file_name(DeviceId aid, std::uint8_t kid) {
  return std::string(kDevicePrefix) + std::to_string(raw(aid)) + "-" + std::to_string(kid) + std::string(kSuffix);
}

bool write_master_key_file(const std::string& dir, std::uint8_t kid, const MasterKey& key, std::string& error) {
  return write_key_file(dir, master_key_file_name(kid), key, error);
}

bool write_device_key_file(const std::string& dir, DeviceId aid, std::uint8_t kid, const DeviceKey& key,
                           std::string& error) {
  return write_key_file(dir, device_key_file_name(aid, kid), key, error);
}

std::optional<KeyRing> load_key_directory(const std::string& dir, std::string& error) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()), ::closedir);
  if (!listing) {
    error = system_error(dir, errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (looks_like_key_file(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Sorted, so that of several faults the same one is named every time.
  std::sort(names.begin(), names.end());
  KeyRing ring;
  for (const std::string& name : names) {
    if (!load_key_file(ring, ::dirfd(listing.get()), dir, name, error)) return std::nullopt;
  }
  return ring;
}

std::string key_fingerprint(ByteSpan key) {
  std::uint8_t hash[16];
  crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
  std::string text;
  for (std::size_t i = 0; i < 4; ++i) {
    text.push_back(kHexDigits[hash[i] >> 4]);
    text.push_back(kHexDigits[hash[i] & 0xF]);
  }
  return text;
}

}  // namespace vm
