/*
 * Builds a fact's compact members directly from a signature, a timestamp text and the value
 * strings. A per-thread cache keeps each key's segment layout, that is, how the signature splits
 * into literal, timestamp and value parts grouped into segments. direct_fact_members returns
 * false, leaving the fact to the text reader, when the timestamp has the wrong size, the signature
 * is too long, any input holds a refused byte, or the layout is unusable. Otherwise each segment
 * becomes either a view into the cached signature or a stretch assembled into a per-thread store.
 * The views stay valid until the next call on the thread.
 */
#include "requests/direct_fact.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "compressor/decompose.h"
#include "requests/segment_layout.h"
#include "wire/base64.h"
#include "wire/utf8.h"

namespace vm {
namespace {

// Bounds on what the per-thread cache keeps: longer signatures are left to the reader.
constexpr std::size_t kMostLayouts = 1024;
// A signature longer than this is refused before the cache is touched.
constexpr std::size_t kLongestSignature = 1024;

// A cached layout is reused only when both its signature and its value count match. Otherwise the
// entry for `key` is recomputed in place, so two signatures under one key keep replacing each
// other. The reference stays valid until a later call overwrites this entry or clears the map.
const SegmentLayout& layout_for(std::uint64_t key, std::string_view sig, std::size_t value_count) {
  thread_local std::unordered_map<std::uint64_t, SegmentLayout> layouts;
  auto found = layouts.find(key);
  if (found == layouts.end()) {
    // The whole cache is dropped at once: the 1025th distinct key empties all 1024 layouts before
    // it is inserted.
    if (layouts.size() >= kMostLayouts) layouts.clear();
    found = layouts.try_emplace(key).first;
  } else if (found->second.value_count == value_count && found->second.sig == sig) {
    return found->second;
  }
  SegmentLayout& layout = found->second;
  layout.sig.assign(sig);
  layout.value_count = value_count;
  work_out_segment_layout(layout);
  return layout;
}

// Bytes a value may not hold on this path: the separators of prefix, segments and trailer,
// and anything outside ASCII (whose UTF-8 validity the reader would have to judge).
constexpr std::array<bool, 256> kRefused = [] {
  // Refuses every byte from 0x80 to 0xFF plus '|', '@' and ';'; all other bytes pass.
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = true;
  t['|'] = t['@'] = t[';'] = true;
  return t;
}();

// The first `c` in `v`, or npos: values are a few bytes, shorter than a library call's setup.
std::size_t find_byte(std::string_view v, char c) noexcept {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == c) return i;
  return std::string_view::npos;
}

// The timestamp of a header's URL-safe Base64 text, as the reader takes it: the first six
// bytes of a strict decoding.
std::optional<std::uint64_t> stamp_of(std::string_view ts_text) {
  thread_local std::string bytes;
  bytes.clear();
  // Bytes past the sixth are ignored, and fewer than six give no timestamp.
  if (!decode_base64(ts_text, Base64::url, bytes) || bytes.size() < 6) return std::nullopt;
  std::uint64_t t = 0;
  // Big-endian: decoded bytes 01 02 03 04 05 06 give 0x010203040506.
  for (int i = 0; i < 6; ++i) t = (t << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return t;
}

// ORs the table over every byte with no early exit; an empty value is plain.
bool plain(std::string_view v) noexcept {
  bool refused = false;
  for (char c : v) refused |= kRefused[static_cast<unsigned char>(c)];
  return !refused;
}

}  // namespace

bool direct_fact_members(std::uint64_t layout_key, std::string_view sig, std::string_view ts_text,
                         std::span<const std::string> values, CompactFactMembers& out) {
  if (ts_text.size() != kFactTimestampSize || !plain(ts_text) || sig.size() > kLongestSignature) return false;
  // Sum of signature, timestamp and value lengths. The views taken below stay valid only while
  // put_together's appends fit in this reserve.
  std::size_t room = sig.size() + ts_text.size();
  for (const std::string& v : values) {
    if (!plain(v)) return false;
    room += v.size();
  }
  const SegmentLayout& layout = layout_for(layout_key, sig, values.size());
  if (!layout.usable) return false;

  // Every stretch put together lives here; sized first, so views into it stay put.
  thread_local std::string store;
  store.clear();
  store.reserve(room);
  // Appends parts [first, last) and returns a view of just what this call appended.
  const auto put_together = [&](std::uint32_t first, std::uint32_t last) {
    const std::size_t from = store.size();
    for (std::uint32_t k = first; k < last; ++k) {
      const FactPart& part = layout.parts[k];
      switch (part.kind) {
        case FactPart::literal: store.append(layout.sig, part.begin, part.end - part.begin); break;
        case FactPart::timestamp: store.append(ts_text); break;
        case FactPart::value: store.append(values[part.begin]); break;
      }
    }
    return std::string_view(store.data() + from, store.size() - from);
  };

  // Cleared first so members of the previous fact on this output do not remain.
  clear_compact_fact(out);
  for (const FactSegment& segment : layout.segments) {
    const FactPart* part = layout.parts.data() + segment.first;
    switch (segment.kind) {
      case FactSegment::fixed: {
        // An empty fixed segment gives an empty view; otherwise only the first part's literal
        // range is used.
        const std::string_view text =
            segment.first == segment.last
                ? std::string_view()
                : std::string_view(layout.sig.data() + part->begin, part->end - part->begin);
        add_fact_segment(text, segment.header, out);
        break;
      }
      case FactSegment::reading: {
        // A reading uses fixed offsets into its parts: part 0 is the name literal, part 1 the
        // label and part 3 the value code. A code containing ':' is not read as a number, and the
        // whole segment goes in as plain text without a header.
        const std::string& code = values[part[3].begin];
        if (find_byte(code, ':') != std::string_view::npos) {
          add_fact_segment(put_together(segment.first, segment.last), false, out);
          break;
        }
        const std::string_view l = put_together(segment.first + 1, segment.first + 2);
        const std::size_t dot = find_byte(l, '.');
        const std::int64_t n = read_fact_value_code(code);
        // The name drops the literal's last byte. A label without '.' becomes the whole first
        // field with an empty second one. The value keeps the raw code n together with n /
        // kFactValueScale.
        out.readings.push_back({std::string_view(layout.sig.data() + part->begin, part->end - part->begin - 1),
                                l.substr(0, dot),
                                dot == std::string_view::npos ? std::string_view() : l.substr(dot + 1),
                                static_cast<double>(n) / kFactValueScale, n});
        break;
      }
      case FactSegment::mixed:
        add_fact_segment(put_together(segment.first, segment.last), segment.header, out);
        break;
      case FactSegment::stamped: {
        // The id is the text before the first '.'. The s member is the text after it, minus the
        // final byte.
        const std::string_view ids(layout.sig.data() + part->begin, part->end - part->begin);
        const std::size_t dot = find_byte(ids, '.');
        out.id = ids.substr(0, dot);
        out.s = ids.substr(dot + 1, ids.size() - dot - 2);
        // Only the timestamp text before its first '.' is decoded; a failed decoding leaves t_raw
        // empty.
        out.t_raw = stamp_of(ts_text.substr(0, find_byte(ts_text, '.')));
        break;
      }
    }
  }
  // The message parts come last, after every segment.
  if (layout.has_msg) add_fact_msg(put_together(layout.msg_first, layout.msg_last), out);
  return true;
}

}  // namespace vm
