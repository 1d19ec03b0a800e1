// Key file names; see key_file_name.h.
#include "keyfiles/key_file_name.h"

#include <algorithm>

namespace keyfiles {
namespace {

constexpr std::string_view kMasterPrefix = "master-", kDevicePrefix = "device-", kSuffix = ".key";

// A number as key file names write it: decimal digits without a sign or a leading zero.
std::optional<std::uint32_t> plain_decimal(std::string_view text, std::uint32_t max) {
  // At most ten digits keeps the uint64 sum from overflowing; "0" passes but "07" fails, so each
  // number has one spelling.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // E.g. aid "4294967296" passes the length check but exceeds UINT32_MAX and is rejected; kid
  // "256" exceeds 255.
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string master_file_name(std::uint8_t kid) {
  return std::string(kMasterPrefix) + std::to_string(kid) + std::string(kSuffix);
}

std::string device_file_name(std::uint32_t aid, std::uint8_t kid) {
  return std::string(kDevicePrefix) + std::to_string(aid) + "-" + std::to_string(kid) + std::string(kSuffix);
}

// Checks only prefix and suffix; a name passing here may still fail parse_key_file_name, e.g.
// "master-x.key".
bool looks_like_key_file(std::string_view name) {
  return (name.starts_with(kMasterPrefix) || name.starts_with(kDevicePrefix)) && name.ends_with(kSuffix);
}

std::optional<KeyFileName> parse_key_file_name(std::string_view name) {
  if (!looks_like_key_file(name)) return std::nullopt;
  KeyFileName parsed;
  parsed.master = name.starts_with(kMasterPrefix);
  // Both prefixes are seven characters, so cutting the master prefix's length works for device
  // names too.
  std::string_view numbers = name.substr(kMasterPrefix.size());
  numbers.remove_suffix(std::min(numbers.size(), kSuffix.size()));
  if (!parsed.master) {
    const std::size_t dash = numbers.find('-');
    // Device names need the dash between aid and kid: "device-7-3.key" gives aid 7, kid 3.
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

std::string key_file_path(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // An empty dir yields the bare name, "keys" yields "keys/name", and "keys/" gets no second
  // slash.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace keyfiles
