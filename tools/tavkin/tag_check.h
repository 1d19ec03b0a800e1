// Whether a signed packet's tag verifies under the keys of a key directory, found as a
// receiver holding that directory finds them: device-<aid>-<kid>.key when it exists, else
// the key derived from master-<kid>.key. A key file open to group or others is not used,
// as the library refuses it. Only the tag: whether the packet is newer than its device's
// newest is the receiver's registry's to say.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavkin {

enum class TagVerdict { verifies, does_not_verify, no_key };

struct TagCheck {
  TagVerdict verdict = TagVerdict::no_key;
  std::string detail;  // the key file used, or why there is no key
};

// `packet` is a signed packet (route count 3) of device `aid`, naming key id `kid`.
[[nodiscard]] TagCheck check_tag(std::string_view packet, std::uint32_t aid, std::uint8_t kid, const std::string& dir);

}  // namespace tavkin
