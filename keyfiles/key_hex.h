// Keys as text: the lowercase hex of key files and of `keys show --reveal`, and the
// fingerprint a key is shown as instead of its bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace keyfiles {

// Writes 2 * bytes.size() lowercase hex digits to `out`, which the caller may wipe later.
void put_hex(std::span<const std::uint8_t> bytes, char* out);
// The value of a lowercase hex digit; -1 for any other character, upper case included.
[[nodiscard]] int hex_digit_value(char c);

[[nodiscard]] std::string key_hex(std::span<const std::uint8_t> key);

// The first 8 hex digits of the unkeyed 16-byte BLAKE2b hash of the key.
[[nodiscard]] std::string key_fingerprint(std::span<const std::uint8_t> key);

}  // namespace keyfiles
