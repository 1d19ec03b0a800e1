// Hex texts; see hex.h.
#include "hex.h"

namespace fleetkit {

std::string hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    // Digits map by subtracting '0'; letters are OR-ed with 0x20 to lower case first, so 'F' and
    // 'f' both give 15.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // The first digit of a pair waits in high until its partner arrives, so a lone digit left at
    // the end is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // A space goes before every pair but the first, so the output has no trailing space.
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace fleetkit
