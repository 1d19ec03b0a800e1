/*
 * Tells whether a new fact record has the remembered shape by comparing every byte except the
 * eight-byte value fields, and finds those fields by walking the record's length-prefixed layout.
 * value_offsets fills the ascending offsets that matches then skips; code slices the concatenated
 * codes using code_ends.
 */
#include "fusion/steady_shape.h"

#include <cstring>

#include "support/small_copy.h"
#include "wire/byte_reader.h"

namespace vm {
namespace {

constexpr std::size_t kValueSize = 8;
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

// A cursor over a record's length fields; fails on bytes missing.
struct LengthWalk {
  ByteSpan bytes;
  std::size_t at = 0;

  // The check subtracts `at` from the size rather than adding to `at`, so it cannot overflow; `at`
  // never passes the size, because each step advances only after its check.
  bool u32(std::uint32_t& v) noexcept {
    if (bytes.size() - at < 4) return false;
    v = load_big_endian<std::uint32_t>(bytes.data() + at);
    at += 4;
    return true;
  }
  bool skip(std::size_t n) noexcept {
    if (bytes.size() - at < n) return false;
    at += n;
    return true;
  }
  bool text() noexcept {
    std::uint32_t n;
    return u32(n) && skip(n);
  }
  // An absent text is marked by the length kAbsent itself and has no bytes after it.
  bool optional_text() noexcept {
    std::uint32_t n;
    return u32(n) && (n == kAbsent || skip(n));
  }
};

}  // namespace

bool SteadyShape::matches(const CompressorKey& key, ByteSpan bytes) const noexcept {
  if (bytes.size() != record.size() || !(key == compressor)) return false;
  const char* const a = record.data();
  const char* const b = reinterpret_cast<const char*>(bytes.data());
  std::size_t from = 0;
  for (const std::uint32_t value : value_at) {
    // With values at 10 and 30, this compares bytes 0–9, then 18–29, then the loop's last step
    // covers 38 to the end; offsets must ascend, or `value - from` wraps.
    if (!same_bytes(a + from, b + from, value - from)) return false;
    from = value + kValueSize;
  }
  return same_bytes(a + from, b + from, record.size() - from);
}

std::string_view SteadyShape::code(std::size_t reading) const noexcept {
  // Reading r starts where reading r-1 ended, as code_ends holds end offsets.
  const std::uint32_t start = reading == 0 ? 0 : code_ends[reading - 1];
  return std::string_view(codes).substr(start, code_ends[reading] - start);
}

bool value_offsets(ByteSpan record, std::vector<std::uint32_t>& at) {
  at.clear();
  LengthWalk walk{record};
  std::uint32_t count;
  const bool read = [&] {
    // Layout: two texts, the timestamp's eight bytes, a count, then per reading two texts, its
    // value and one more text, then three optional texts ending exactly at the record's end.
    if (!walk.text() || !walk.text()) return false;
    at.push_back(static_cast<std::uint32_t>(walk.at));
    if (!walk.skip(kValueSize) || !walk.u32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!walk.text() || !walk.text()) return false;
      at.push_back(static_cast<std::uint32_t>(walk.at));
      if (!walk.skip(kValueSize) || !walk.text()) return false;
    }
    return walk.optional_text() && walk.optional_text() && walk.optional_text() && walk.at == record.size();
  }();
  // A record that fails partway leaves no half-filled offsets.
  if (!read) at.clear();
  return read;
}

}  // namespace vm
