// Key files of a key directory as the tool reads and writes them (the library's loader in
// src/auth is not part of its public interface): master-<kid>.key holds 64 lowercase hex
// digits and a newline, device-<aid>-<kid>.key 32; owner-only (0600), never replaced. The
// rules match the library's loader, so `tavkin keys show` says what a receiver would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavkin {

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kDeviceKeySize = 16;

// Key bytes that are wiped when they go.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&&) = default;
  ~SecretBytes();
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct KeyFileName {
  bool master = false;
  std::uint32_t aid = 0;  // device files only
  std::uint8_t kid = 0;
};

[[nodiscard]] std::string master_file_name(std::uint8_t kid);
[[nodiscard]] std::string device_file_name(std::uint32_t aid, std::uint8_t kid);

// Whether a directory entry is a key file's (master-*.key, device-*.key); others are ignored.
[[nodiscard]] bool looks_like_key_file(std::string_view name);
// The key a key file's name stands for: numbers in plain decimal (no sign, no leading zero),
// kid 0 to 255; nullopt for any other name.
[[nodiscard]] std::optional<KeyFileName> parse_key_file_name(std::string_view name);

// Creates `path` with mode 0600 (never replacing a file) and writes the key as hex.
[[nodiscard]] bool write_key_file(const std::string& path, std::span<const std::uint8_t> key, std::string& error);

struct KeyFileReading {
  std::optional<SecretBytes> key;  // nullopt: unreadable or malformed (`error` says why)
  std::string error;
  unsigned mode = 0;        // permission bits
  bool open_to_others = false;  // group or others may read or write it: the library refuses it
};

// Reads a key file of `key_size` bytes, also one open to group or others (for display).
[[nodiscard]] KeyFileReading read_key_file(const std::string& path, std::size_t key_size);

// A key as it is shown without --reveal: the first 8 hex digits of its unkeyed 16-byte
// BLAKE2b hash.
[[nodiscard]] std::string key_fingerprint(std::span<const std::uint8_t> key);
[[nodiscard]] std::string key_hex(std::span<const std::uint8_t> key);

}  // namespace tavkin
