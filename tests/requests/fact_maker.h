// Random signatures and values for the tests that compare the roads a heartbeat's or
// diff's answer takes: every kind of segment, odd ids and units, slot bytes and timestamp
// marks inside texts, routing prefixes, invalid UTF-8, trailers, and values from the
// characters that matter to the readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "signature/signature_format.h"
#include "wire/base64.h"

namespace vm {

inline std::string b64url(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes, Base64::url);
  return out;
}

class FactMaker {
 public:
  explicit FactMaker(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }

  // Short texts from the characters the reader splits on or treats specially.
  std::string odd_text(std::size_t longest) {
    static constexpr std::string_view kChars[] = {"a", "Z", "0", "7", "-", ".", ":", ">", "&", "#", "_",
                                                  "\"", "\\", "{TS}", "\x01", "\xC3\xA9", " ", "x"};
    std::string s;
    for (std::size_t n = below(longest + 1); n > 0; --n) s += kChars[below(std::size(kChars))];
    return s;
  }

  std::string plain_id() {
    static constexpr std::string_view kIds[] = {"t", "temp", "H2", "s-1", "x9"};
    return std::string(kIds[below(std::size(kIds))]);
  }

  std::string segment() {
    switch (below(12)) {
      case 0: return "&" + (one_in(3) ? odd_text(6) : std::string("u4pruyd"));
      case 1: return "#" + (one_in(3) ? odd_text(8) : b64url(one_in(2) ? "example.org/a" : "ftp://h/\xC3\xA9"));
      case 2: return "#\x01";
      case 3: return odd_text(6) + ">" + odd_text(4) + ":" + odd_text(3);  // a reading in the signature
      case 4: return odd_text(3) + "\x01" + odd_text(2) + ">\x01:" + odd_text(2) + "\x01";
      case 5: return "";
      case 6: return odd_text(8);  // skipped or odd
      case 7: return odd_text(4) + std::string(kReadingMark);
      default: return (one_in(4) ? odd_text(5) : plain_id()) + std::string(kReadingMark);
    }
  }

  std::string signature() {
    std::string sig;
    if (one_in(5)) sig += odd_text(3) + ";";
    sig += one_in(4) ? odd_text(4) + "." + odd_text(2) + ".{TS}" + odd_text(2) : "n1.OK.{TS}";
    for (std::size_t n = below(7); n > 0; --n) sig += "|" + segment();
    if (one_in(3)) {
      sig += "@";
      switch (below(4)) {
        case 0: sig += b64url("hello \xC3\xA9") + "|"; break;
        case 1: sig += "\x01|"; break;
        case 2: sig += odd_text(6); break;
        default: sig += b64url("m") + "@" + odd_text(3); break;
      }
    }
    if (one_in(25)) sig.insert(below(sig.size() + 1), 1, '\xFF');  // not UTF-8
    if (one_in(10)) sig.insert(below(sig.size() + 1), 1, static_cast<char>(one_in(2) ? '|' : ';'));
    return sig;
  }

  std::string value() {
    static constexpr std::string_view kCodes[] = {"0", "5Bf", "-Q2", "zzzzzzzzzzzz", "-", ""};
    switch (below(10)) {
      case 0: return odd_text(4);
      case 1: return std::string(kCodes[below(std::size(kCodes))]) + (one_in(2) ? ":" : "|");
      case 2: return one_in(2) ? "@x" : "\xC3\xA9";
      case 3: return std::string(kCodes[below(std::size(kCodes))]);
      case 4: return "";
      default: return one_in(2) ? "21.C" : std::string(kCodes[below(std::size(kCodes))]);
    }
  }

  std::vector<std::string> values_for(std::string_view sig) {
    const auto slots = static_cast<std::size_t>(std::count(sig.begin(), sig.end(), '\x01'));
    std::vector<std::string> values(one_in(8) ? below(slots + 2) : slots);
    for (std::string& v : values) v = value();
    return values;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace vm
