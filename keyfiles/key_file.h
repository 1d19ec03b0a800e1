// One key file: the key as lowercase hex digits and a newline (64 digits for a master key,
// 32 for a device key), created for its owner alone (0600) and never replacing another
// file. Reading reports the file's mode instead of judging it, so the library's loader can
// refuse a file open to group or others while the tool still shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keyfiles {

inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kDeviceKeySize = 16;

// Key bytes that are wiped when they go, so no copy of a key lingers in freed memory.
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

// Creates dir/name (key_file_path) with mode 0600 and writes the key to disk, the
// directory entry included. False, with `error` naming the file and saying why, when the
// file exists or cannot be written (then no part of it is left behind).
[[nodiscard]] bool write_key_file(const std::string& dir, const std::string& name, std::span<const std::uint8_t> key,
                                  std::string& error);

struct KeyFileReading {
  std::optional<SecretBytes> key;  // nullopt: unreadable or malformed (`error` says why)
  std::string error;               // without the file's path, which the caller names
  unsigned mode = 0;               // permission bits, once the file is known to be regular
  bool open_to_others = false;     // group or others may read or write it
};

// Reads the key of `key_size` bytes from `name`, relative to the open directory `dir_fd`
// (AT_FDCWD: to the working directory), also when the file is open to group or others.
[[nodiscard]] KeyFileReading read_key_file(int dir_fd, const std::string& name, std::size_t key_size);
[[nodiscard]] KeyFileReading read_key_file(const std::string& path, std::size_t key_size);

}  // namespace keyfiles
