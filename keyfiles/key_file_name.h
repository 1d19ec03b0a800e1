// Names of key files in a key directory: master-<kid>.key and device-<aid>-<kid>.key, the
// numbers in plain decimal (no sign, no leading zero), so each key has exactly one name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keyfiles {

struct KeyFileName {
  bool master = false;
  std::uint32_t aid = 0;  // device files only
  std::uint8_t kid = 0;
};

// Why a name that looks like a key file's (looks_like_key_file) does not parse.
inline constexpr std::string_view kNameRule =
    "not a key file name: master-<kid>.key or device-<aid>-<kid>.key, kid 0 to 255, numbers in plain decimal";

[[nodiscard]] std::string master_file_name(std::uint8_t kid);
[[nodiscard]] std::string device_file_name(std::uint32_t aid, std::uint8_t kid);

// Whether a directory entry is meant as a key file (master-*.key, device-*.key); readers
// leave every other file alone.
[[nodiscard]] bool looks_like_key_file(std::string_view name);
// The key a file name stands for; nullopt for any name not written by the functions above.
[[nodiscard]] std::optional<KeyFileName> parse_key_file_name(std::string_view name);

// `name` in the directory `dir` ("" is the working directory).
[[nodiscard]] std::string key_file_path(const std::string& dir, std::string_view name);

}  // namespace keyfiles
