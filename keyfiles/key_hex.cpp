// Keys as text; see key_hex.h.
#include "keyfiles/key_hex.h"

#include <sodium.h>

namespace keyfiles {

// High nibble first: byte 0x3c writes '3' then 'c'.
void put_hex(std::span<const std::uint8_t> bytes, char* out) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0xF];
  }
}

int hex_digit_value(char c) {
  // Upper case 'A' to 'F' returns -1, so key files must be lowercase.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string key_hex(std::span<const std::uint8_t> key) {
  std::string text(2 * key.size(), '\0');
  put_hex(key, text.data());
  return text;
}

std::string key_fingerprint(std::span<const std::uint8_t> key) {
  std::uint8_t hash[16];
  crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
  // Hashes to 16 bytes and shows only the first 4, giving 8 hex digits.
  return key_hex(std::span(hash, 4));
}

}  // namespace keyfiles
