#include "requests/segment_layout.h"

#include <algorithm>
#include <string_view>

#include "compressor/decompose.h"
#include "wire/utf8.h"

namespace vm {
namespace {


// The rebuilt text with each value as one placeholder byte and the timestamp as eight, and
// which part each byte comes from. Values without "|", "@" and ";" and the timestamp text
// (URL-safe Base64) put those bytes nowhere, so the placeholders find the same prefix,
// segments and trailer as the real text does.
struct Probe {
  std::string text;
  std::vector<FactPart> parts;
  std::vector<std::uint32_t> starts;  // where each part begins in `text`
};

Probe make_probe(std::string_view sig, std::size_t value_count, std::size_t ts_at) {
  Probe p;
  std::size_t next = 0, from = 0;
  const auto literal_to = [&](std::size_t to) {
    if (to == from) return;
    p.starts.push_back(static_cast<std::uint32_t>(p.text.size()));
    p.parts.push_back({FactPart::literal, static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
    p.text.append(sig.substr(from, to - from));
  };
  for (std::size_t i = 0; i < sig.size();) {
    if (i == ts_at) {
      literal_to(i);
      p.starts.push_back(static_cast<std::uint32_t>(p.text.size()));
      p.parts.push_back({FactPart::timestamp, 0, 0});
      p.text.append(kFactTimestampSize, 'T');
      i += kTimestampMark.size();
      from = i;
    } else if (sig[i] == kValueSlot && next < value_count) {
      literal_to(i);
      p.starts.push_back(static_cast<std::uint32_t>(p.text.size()));
      p.parts.push_back({FactPart::value, static_cast<std::uint32_t>(next++), 0});
      p.text.push_back('V');
      from = ++i;
    } else {
      ++i;
    }
  }
  literal_to(sig.size());
  return p;
}

// Appends to `layout.parts` the parts of probe bytes [from, to), literals cut to the range.
void add_parts(const Probe& p, std::size_t from, std::size_t to, SegmentLayout& layout) {
  for (std::size_t k = 0; k < p.parts.size(); ++k) {
    const std::size_t b = p.starts[k];
    const std::size_t e = k + 1 < p.parts.size() ? p.starts[k + 1] : p.text.size();
    if (e <= from || b >= to) continue;
    FactPart part = p.parts[k];
    if (part.kind == FactPart::literal) {
      part.begin += static_cast<std::uint32_t>(std::max(b, from) - b);
      part.end -= static_cast<std::uint32_t>(e - std::min(e, to));
    }
    layout.parts.push_back(part);
  }
}

FactSegment::Kind kind_of(const SegmentLayout& layout, std::uint32_t first, std::uint32_t last) {
  const auto count = last - first;
  const FactPart* part = layout.parts.data() + first;
  if (count == 0 || (count == 1 && part[0].kind == FactPart::literal)) return FactSegment::fixed;
  if (count != 4 || part[0].kind != FactPart::literal || part[1].kind != FactPart::value ||
      part[2].kind != FactPart::literal || part[3].kind != FactPart::value)
    return FactSegment::mixed;
  const std::string_view id(layout.sig.data() + part[0].begin, part[0].end - part[0].begin);
  const std::string_view colon(layout.sig.data() + part[2].begin, part[2].end - part[2].begin);
  // The segment must be read as a reading whose first ">" ends the literal and whose
  // last ":" is the literal one (checked per packet: the second value holds no ":").
  if (id.empty() || id.front() == '&' || id.front() == '#' || id.find('>') != id.size() - 1 || colon != ":")
    return FactSegment::mixed;
  return FactSegment::reading;
}

// A header of the signature's bytes "id.s." and the timestamp text, nothing after: the
// timestamp text (URL-safe Base64 of six bytes, no ".") is the header's whole third part.
FactSegment::Kind header_kind_of(const SegmentLayout& layout, std::uint32_t first, std::uint32_t last) {
  const FactPart* part = layout.parts.data() + first;
  if (last - first != 2 || part[0].kind != FactPart::literal || part[1].kind != FactPart::timestamp) return FactSegment::mixed;
  const std::string_view ids(layout.sig.data() + part[0].begin, part[0].end - part[0].begin);
  const std::size_t dot1 = ids.find('.');
  if (dot1 == std::string_view::npos || ids.find('.', dot1 + 1) != ids.size() - 1) return FactSegment::mixed;
  return FactSegment::stamped;
}

}  // namespace

void work_out_segment_layout(SegmentLayout& layout) {
  const std::string_view sig = layout.sig;
  layout.parts.clear();
  layout.segments.clear();
  layout.has_msg = false;
  layout.usable = false;
  const std::size_t ts_at = sig.find(kTimestampMark);
  if (ts_at == std::string_view::npos || !is_valid_utf8(sig)) return;
  if (static_cast<std::size_t>(std::count(sig.begin(), sig.end(), kValueSlot)) < layout.value_count) return;

  const Probe probe = make_probe(sig, layout.value_count, ts_at);
  std::string_view text = probe.text;
  const std::size_t semicolon = text.find(';');
  const std::size_t start = semicolon == std::string_view::npos ? 0 : semicolon + 1;
  const std::size_t at = text.find('@', start);
  const std::size_t main_end = at == std::string_view::npos ? text.size() : at;
  if (static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(start),
                                          text.begin() + static_cast<std::ptrdiff_t>(main_end), '|')) >
      kMaxFactReadings)
    return;  // the reader may refuse it for its readings: left to the reader

  for (std::size_t from = start;;) {
    const std::size_t bar = text.find('|', from);
    const std::size_t to = bar == std::string_view::npos || bar > main_end ? main_end : bar;
    const auto first = static_cast<std::uint32_t>(layout.parts.size());
    add_parts(probe, from, to, layout);
    const auto last = static_cast<std::uint32_t>(layout.parts.size());
    const bool header = layout.segments.empty();
    layout.segments.push_back({header ? header_kind_of(layout, first, last) : kind_of(layout, first, last), header, first, last});
    if (to == main_end) break;
    from = to + 1;
  }
  if (at != std::string_view::npos) {
    const std::size_t msg_end = std::min(text.find('@', at + 1), text.size());
    layout.has_msg = true;
    layout.msg_first = static_cast<std::uint32_t>(layout.parts.size());
    add_parts(probe, at + 1, msg_end, layout);
    layout.msg_last = static_cast<std::uint32_t>(layout.parts.size());
  }
  layout.usable = true;
}


}  // namespace vm
