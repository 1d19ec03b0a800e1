// Key files for the tool; see key_store.h.
#include "key_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavkin {
namespace {

// Both prefixes are seven characters long, which lets parse_key_file_name cut either one with
// kMasterPrefix.size().
constexpr std::string_view kMasterPrefix = "master-", kDevicePrefix = "device-", kSuffix = ".key";
constexpr char kHexDigits[] = "0123456789abcdef";

// At most 10 digits fit in uint64 without overflow. Refusing a leading zero gives each number one
// spelling: "0" passes, "007" fails.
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

// Only lowercase is accepted, the same digits that kHexDigits writes. An uppercase key file is
// refused.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Closes the descriptor when it leaves scope, so early returns cannot leak it. A failed open
// (negative fd) is not closed. Copying is deleted, so no fd is closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

SecretBytes::~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string master_file_name(std::uint8_t kid) { return fmt::format("master-{}.key", kid); }
std::string device_file_name(std::uint32_t aid, std::uint8_t kid) { return fmt::format("device-{}-{}.key", aid, kid); }

bool looks_like_key_file(std::string_view name) {
  return (name.starts_with(kMasterPrefix) || name.starts_with(kDevicePrefix)) && name.ends_with(kSuffix);
}

std::optional<KeyFileName> parse_key_file_name(std::string_view name) {
  if (!looks_like_key_file(name)) return std::nullopt;
  KeyFileName parsed;
  parsed.master = name.starts_with(kMasterPrefix);
  std::string_view numbers = name.substr(kMasterPrefix.size());
  // The min keeps remove_suffix in range. For example, "device-12-3.key" leaves "12-3", which
  // gives aid 12 and kid 3.
  numbers.remove_suffix(std::min(numbers.size(), kSuffix.size()));
  if (!parsed.master) {
    // The aid ends at the first '-'. In "device-1-2-3.key" the kid part "2-3" fails plain_decimal.
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto aid = plain_decimal(numbers.substr(0, dash), UINT32_MAX);
    if (!aid) return std::nullopt;
    parsed.aid = *aid;
    numbers.remove_prefix(dash + 1);
  }
  const auto kid = plain_decimal(numbers, 255);
  if (!kid) return std::nullopt;
  parsed.kid = static_cast<std::uint8_t>(*kid);
  return parsed;
}

bool write_key_file(const std::string& path, std::span<const std::uint8_t> key, std::string& error) {
  // The hex text is a SecretBytes too, so this copy of the key is wiped when it goes: two digits
  // per byte, then '\n'.
  SecretBytes text(2 * key.size() + 1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    text.data()[2 * i] = static_cast<std::uint8_t>(kHexDigits[key[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<std::uint8_t>(kHexDigits[key[i] & 0xF]);
  }
  text.data()[2 * key.size()] = '\n';
  // O_CREAT|O_EXCL makes open fail with EEXIST when the path exists, so an existing key is never
  // overwritten. The umask can only narrow 0600.
  const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    error = errno == EEXIST ? fmt::format("{} exists; a key file is never replaced", path)
                            : fmt::format("{}: {}", path, std::strerror(errno));
    return false;
  }
  const auto bytes = text.bytes();
  std::size_t written = 0;
  // Partial writes continue from `written` and EINTR retries. A zero-byte write stops the loop
  // rather than spinning.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // A file that is short or not synced is unlinked, so no half-written key file is left.
  if (written != bytes.size() || ::fsync(fd.get()) != 0) {
    error = fmt::format("{}: {}", path, std::strerror(errno));
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

KeyFileReading read_key_file(const std::string& path, std::size_t key_size) {
  KeyFileReading reading;
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));  // a FIFO must not hang us
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    reading.error = std::strerror(errno);
    return reading;
  }
  if (!S_ISREG(st.st_mode)) {
    reading.error = "not a regular file";
    return reading;
  }
  // Only the permission bits are kept. Any group or other bit marks the file, though it is still
  // read for display.
  reading.mode = static_cast<unsigned>(st.st_mode & 07777);
  reading.open_to_others = (st.st_mode & 077) != 0;
  SecretBytes text(2 * key_size + 2);  // one byte more than a key file holds, to see a longer one
  std::size_t got = 0;
  for (;;) {
    // Reads until end of file or until the buffer is full. A full buffer means the file is longer
    // than any key file.
    const ssize_t n = ::read(fd.get(), text.data() + got, 2 * key_size + 2 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reading.error = std::strerror(errno);
      return reading;
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || got == 2 * key_size + 2) break;
  }
  const std::string malformed = fmt::format("not a key file: it must hold {} lowercase hex digits and a newline",
                                            2 * key_size);
  // With key_size 16, exactly 33 bytes pass, ending in '\n'. A "\r\n" ending makes 34 and fails.
  if (got != 2 * key_size + 1 || text.data()[2 * key_size] != '\n') {
    reading.error = malformed;
    return reading;
  }
  // If a digit is bad, `key` and `text` are both wiped as the function returns.
  SecretBytes key(key_size);
  for (std::size_t i = 0; i < key_size; ++i) {
    const int hi = hex_digit(static_cast<char>(text.data()[2 * i]));
    const int lo = hex_digit(static_cast<char>(text.data()[2 * i + 1]));
    if (hi < 0 || lo < 0) {
      reading.error = malformed;
      return reading;
    }
    key.data()[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  reading.key.emplace(std::move(key));
  return reading;
}

std::string key_hex(std::span<const std::uint8_t> key) {
  std::string text;
  for (const std::uint8_t b : key) {
    text.push_back(kHexDigits[b >> 4]);
    text.push_back(kHexDigits[b & 0xF]);
  }
  return text;
}

// Unkeyed BLAKE2b (no key passed) of 16 bytes gives 32 hex digits, and the first 8 are kept.
std::string key_fingerprint(std::span<const std::uint8_t> key) {
  std::uint8_t hash[16];
  crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
  return key_hex(hash).substr(0, 8);
}

}  // namespace tavkin
