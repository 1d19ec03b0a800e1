// Reading a difference body (a mask, then one length byte and the bytes of each changed
// value), as difference packets and template edits carry it. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fusion/diff_mask.h"

namespace vm {

// A difference mask covers at most 128 values, and a change carries at most 255 bytes
// behind its one length byte.
inline constexpr std::size_t kMaxDiffValues = 128;
inline constexpr std::size_t kMaxDiffValueSize = 255;

// The mask of a difference body for `n` stored values, when the body holds every change it
// names; the changes start right after the mask. Bits past the last value are ignored, and
// so are bytes after the last change.
[[nodiscard]] inline std::optional<DiffMask> read_difference(std::size_t n, std::string_view body) noexcept {
  if (n > kMaxDiffValues) return std::nullopt;
  const std::size_t mask_bytes = mask_size(n);
  if (body.size() < mask_bytes) return std::nullopt;
  DiffMask mask = read_mask(body.substr(0, mask_bytes));
  if (n < kMaxDiffValues) mask &= (DiffMask{1} << n) - 1;
  std::size_t p = mask_bytes;
  for (DiffMask rest = mask; rest != 0; rest &= rest - 1) {
    if (p >= body.size()) return std::nullopt;
    const std::size_t k = static_cast<std::uint8_t>(body[p]);
    if (body.size() - p - 1 < k) return std::nullopt;
    p += 1 + k;
  }
  return mask;
}

// Calls f(position, new value) for each change of a body that read_difference accepted.
template <class F>
void for_each_change(std::size_t n, std::string_view body, DiffMask mask, F&& f) {
  std::size_t p = mask_size(n);
  for (DiffMask rest = mask; rest != 0; rest &= rest - 1) {
    const std::size_t k = static_cast<std::uint8_t>(body[p]);
    f(static_cast<std::size_t>(lowest_set_bit(rest)), body.substr(p + 1, k));
    p += 1 + k;
  }
}

}  // namespace vm
