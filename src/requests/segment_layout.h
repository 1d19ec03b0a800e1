// The segment layout of a heartbeat's or diff's fact: which stretches of the rebuilt text
// come from the signature, the timestamp text or a value, cut at the "|" segments and the
// "@" trailer as the compact fact reader cuts them. Worked out once per signature and
// value count; the direct reader and the answer layouts place a packet's values in it.
// Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vm {

inline constexpr std::size_t kFactTimestampSize = 8;

// A stretch of the rebuilt text: signature bytes [begin, end), the timestamp text or one value.
struct FactPart {
  enum Kind : std::uint8_t { literal, timestamp, value } kind;
  std::uint32_t begin = 0, end = 0;  // literal: in the signature; value: begin is the index
};

struct FactSegment {
  enum Kind : std::uint8_t {
    fixed,    // signature bytes only: read in place
    reading,  // "id>" value ":" value: placed without reading
    mixed,    // anything else: put together, then read
    stamped,  // the header "id.s." then the timestamp text: only the timestamp is read
  } kind;
  bool header;
  std::uint32_t first, last;  // parts [first, last)
};

struct SegmentLayout {
  std::string sig;
  std::size_t value_count = 0;
  bool usable = false;
  std::vector<FactPart> parts;
  std::vector<FactSegment> segments;  // the header first
  bool has_msg = false;
  std::uint32_t msg_first = 0, msg_last = 0;
};

// Fills the layout of `layout.sig` and `layout.value_count`; usable only when the layout
// gives the same segments as reading the rebuilt text would, for values without "|", "@"
// and ";" and a timestamp text of eight URL-safe Base64 bytes.
void work_out_segment_layout(SegmentLayout& layout);

}  // namespace vm
