/*
 * Builds, once per signature and value count, a template answer made of JSON text pieces, and
 * replays it per packet to write that packet's JSON answer without parsing it. make_answer_layout
 * works out the signature's segments, reads the members the signature fixes as the reader does,
 * and records steps through LayoutWriter. It gives up, leaving usable unset, on a mixed segment, a
 * missing stamped segment or a message with a value part. append_layout_answer keeps the record's
 * layout current, refuses values it cannot place, reserves worst-case room in out, then walks the
 * steps. It returns false before touching out, so the caller can take another road.
 */
#include "requests/answer_layout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include "json/json_writer.h"
#include "requests/compact_fact_json.h"
#include "requests/decompress_answer.h"
#include "requests/segment_layout.h"
#include "support/small_copy.h"
#include "wire/base64.h"

namespace vm {
namespace {

// A reading of the answer: fixed by the signature, or placed from a packet's values.
struct LayoutReading {
  // Chooses which fields count: a placed reading uses id, text_at and code_at, while a fixed one
  // uses id, state, unit and code.
  bool placed;
  std::string id;             // placed: from the signature
  std::uint32_t text_at = 0;  // placed: the value of "state.unit"
  std::uint32_t code_at = 0;  // placed: the value of the code
  std::string state, unit;    // fixed
  std::int64_t code = 0;      // fixed
};

// Appends to layout.text and counts in pending_ the bytes written since the last step. Each step
// records where its pending text starts and how long it is, so replay copies that text and then
// writes the step's piece; text("{") then step(meta) gives a step at offset 0 with size 1.
class LayoutWriter {
 public:
  explicit LayoutWriter(AnswerLayout& layout) : layout_(layout) {}

  void text(std::string_view piece) {
    layout_.text.append(piece);
    pending_ += static_cast<std::uint32_t>(piece.size());
  }
  void string(std::string_view s) {
    // string_room is an upper bound on the quoted size; the string is cut to what write_string
    // actually wrote.
    std::string quoted(json::string_room(s), '\0');
    quoted.resize(static_cast<std::size_t>(json::write_string(quoted.data(), s) - quoted.data()));
    text(quoted);
  }
  void member(std::string_view comma_key_colon, const std::optional<std::string_view>& value) {
    if (!value) return;
    text(comma_key_colon);
    string(*value);
  }
  // Ends the pending text with a packet's piece (none: ends the answer).
  void step(AnswerStep::Kind kind, std::uint32_t at, std::int64_t code = 0) {
    const auto size = static_cast<std::uint32_t>(layout_.text.size());
    // The pending text ends at the current size, so it starts pending_ bytes before it.
    layout_.steps.push_back({kind, size - pending_, pending_, at, code});
    pending_ = 0;
    // Counts the steps that write a value as a string, so that append_layout_answer reserves
    // value_room for each.
    if (kind == AnswerStep::state || kind == AnswerStep::unit) ++layout_.value_reads;
  }

 private:
  AnswerLayout& layout_;
  std::uint32_t pending_ = 0;
};

void write_reading(LayoutWriter& w, std::size_t number, const LayoutReading& r) {
  // Builds the key prefix ,"s<number>_; for number 3 the keys become ,"s3_id":, ,"s3_s": and so
  // on. to_chars stops at byte 20, leaving room for the '_'.
  char prefix[24] = {',', '"', 's'};
  char* end = std::to_chars(prefix + 3, prefix + 20, number).ptr;
  *end++ = '_';
  const std::string_view key(prefix, static_cast<std::size_t>(end - prefix));
  w.text(key);
  w.text("id\":");
  w.string(r.id);
  w.text(key);
  w.text("s\":");
  // The state and unit of a placed reading both come from the value at text_at; replay splits it
  // at its first '.'.
  r.placed ? w.step(AnswerStep::state, r.text_at) : w.string(r.state);
  w.text(key);
  w.text("u\":");
  r.placed ? w.step(AnswerStep::unit, r.text_at) : w.string(r.unit);
  w.text(key);
  w.text("v\":");
  r.placed ? w.step(AnswerStep::value, r.code_at) : w.step(AnswerStep::fixed_value, 0, r.code);
}

// For literal parts, begin and end are byte offsets into the signature.
std::string_view literal(const SegmentLayout& fl, const FactPart& part) {
  return std::string_view(fl.sig).substr(part.begin, part.end - part.begin);
}

// The first `c` in `v`, or npos: values are a few bytes, shorter than a library call's setup.
std::size_t find_byte(std::string_view v, char c) noexcept {
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == c) return i;
  return std::string_view::npos;
}

// Bytes a value may not hold on this road, as on the direct reader's: the separators of
// prefix, segments and trailer, and anything outside ASCII.
constexpr std::array<bool, 256> kRefused = [] {
  std::array<bool, 256> t{};
  for (int c = 0x80; c < 256; ++c) t[static_cast<std::size_t>(c)] = true;
  t['|'] = t['@'] = t[';'] = true;
  return t;
}();

bool plain(std::string_view v) noexcept {
  bool refused = false;
  // Scans every byte and ORs in its flag, so one refused byte anywhere refuses the value.
  for (char c : v) refused |= kRefused[static_cast<unsigned char>(c)];
  return !refused;
}

// The timestamp of a header's URL-safe Base64 text, as the reader takes it: the first six
// bytes of a strict decoding.
std::optional<std::uint64_t> stamp_of(std::string_view ts_text) {
  thread_local std::string bytes;
  bytes.clear();
  // Only the text before the first '.' is decoded. The first six bytes are read big-endian, so
  // bytes 00 00 00 00 01 02 give 258.
  if (!decode_base64(ts_text.substr(0, find_byte(ts_text, '.')), Base64::url, bytes) || bytes.size() < 6)
    return std::nullopt;
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < 6; ++i) t = (t << 8) | static_cast<unsigned char>(bytes[i]);
  return t;
}

}  // namespace

AnswerLayout make_answer_layout(std::string_view sig, std::size_t value_count) {
  AnswerLayout layout;
  layout.sig.assign(sig);
  layout.value_count = value_count;
  SegmentLayout fl;
  fl.sig.assign(sig);
  fl.value_count = value_count;
  work_out_segment_layout(fl);
  // The layout is returned without usable set, so every packet of this template takes the other
  // road.
  if (!fl.usable) return layout;

  // The members the signature fixes, read as the reader reads them (a member met twice
  // counts the second time); placed readings keep their place among the fixed ones.
  CompactFactMembers fixed;
  clear_compact_fact(fixed);
  std::vector<LayoutReading> readings;
  bool stamped = false;
  for (const FactSegment& segment : fl.segments) {
    const FactPart* part = fl.parts.data() + segment.first;
    switch (segment.kind) {
      case FactSegment::fixed: {
        // A fixed segment without parts reads as empty text.
        const std::string_view text = segment.first == segment.last ? std::string_view() : literal(fl, *part);
        const std::size_t before = fixed.readings.size();
        add_fact_segment(text, segment.header, fixed);
        // A fixed segment may add only header members, so a reading is recorded only when one was
        // added.
        if (fixed.readings.size() > before) {
          const CompactFactReading& r = fixed.readings.back();
          readings.push_back({false, std::string(r.id), 0, 0, std::string(r.state), std::string(r.unit), r.code});
        }
        break;
      }
      case FactSegment::reading: {
        const std::string_view id = literal(fl, part[0]);
        // The id drops the literal's last byte. For value parts, begin is used as a value index,
        // as replay reads values[at].
        readings.push_back({true, std::string(id.substr(0, id.size() - 1)), part[1].begin, part[3].begin, {}, {}, 0});
        // Values that hold a code must contain no ':', which is checked per packet.
        layout.code_values.push_back(part[3].begin);
        break;
      }
      case FactSegment::mixed: return layout;  // read per packet: the general road's
      case FactSegment::stamped: {
        const std::string_view ids = literal(fl, *part);
        const std::size_t dot = ids.find('.');
        fixed.id = ids.substr(0, dot);
        // id is the text before the first '.', and s is what follows up to, but not including, the
        // last byte; for "ab.cd;" that gives "ab" and "cd".
        fixed.s = ids.substr(dot + 1, ids.size() - dot - 2);
        stamped = true;
        break;
      }
    }
  }
  if (!stamped) return layout;
  std::string msg;
  if (fl.has_msg) {
    for (std::uint32_t k = fl.msg_first; k < fl.msg_last; ++k) {
      // A message with a value part would change from packet to packet, so no fixed layout can
      // hold it.
      if (fl.parts[k].kind != FactPart::literal) return layout;
      msg.append(literal(fl, fl.parts[k]));
    }
    add_fact_msg(msg, fixed);
  }

  LayoutWriter w(layout);
  w.text("{");
  w.step(AnswerStep::meta, 0);
  w.member(R"(,"geohash":)", fixed.geohash);
  w.member(R"(,"id":)", fixed.id);
  w.member(R"(,"msg":)", fixed.msg);
  w.member(R"(,"s":)", fixed.s);
  std::vector<std::uint32_t> order;
  order_readings_by_key(readings.size(), order);
  // order_readings_by_key yields reading numbers counted from 1 in key order, hence number - 1.
  for (std::uint32_t number : order) write_reading(w, number, readings[number - 1]);
  w.step(AnswerStep::t_raw, 0);
  w.member(R"(,"url":)", fixed.url);
  w.text("}");
  w.step(AnswerStep::none, 0);
  layout.usable = true;
  return layout;
}

bool append_layout_answer(TemplateRecord& record, std::string_view ts_text, const HeaderInfo& header,
                          int precision, std::string& out) {
  const std::vector<std::string>& values = record.values;
  // The layout is made again when it is missing or was made for another signature or value count.
  // It is replaced rather than changed, since copies of the device may share the old one.
  if (record.answer_layout == nullptr || record.answer_layout->value_count != values.size() ||
      record.answer_layout->sig != record.sig) {
    record.answer_layout = std::make_shared<const AnswerLayout>(make_answer_layout(record.sig, values.size()));
  }
  const AnswerLayout& layout = *record.answer_layout;
  // The timestamp must have the fixed size and hold no refused byte, like every value.
  if (!layout.usable || ts_text.size() != kFactTimestampSize || !plain(ts_text)) return false;
  std::size_t value_room = 0;
  for (const std::string& v : values) {
    if (!plain(v)) return false;
    value_room = std::max(value_room, json::string_room(v));
  }
  for (std::uint32_t at : layout.code_values)
    if (find_byte(values[at], ':') != std::string_view::npos) return false;

  // Worst case: the fixed text, the metadata, each string value at its largest quoted size, and
  // one number for each code value and each step.
  const std::size_t room = layout.text.size() + kPacketMetaRoom + layout.value_reads * value_room +
                           (layout.code_values.size() + layout.steps.size()) * json::kMaxNumberSize;
  const std::size_t start = out.size();
  out.resize(start + room);
  char* w = out.data() + start;
  for (const AnswerStep& step : layout.steps) {
    copy_text(w, layout.text.data() + step.text_at, step.text_size);
    w += step.text_size;
    switch (step.kind) {
      case AnswerStep::none: break;
      case AnswerStep::meta: w = write_packet_meta(w, header); break;
      case AnswerStep::state: {
        const std::string_view l = values[step.at];
        w = json::write_string(w, l.substr(0, find_byte(l, '.')));
        break;
      }
      case AnswerStep::unit: {
        const std::string_view l = values[step.at];
        const std::size_t dot = find_byte(l, '.');
        // A value without '.' gives an empty unit.
        w = json::write_string(w, dot == std::string_view::npos ? std::string_view() : l.substr(dot + 1));
        break;
      }
      case AnswerStep::value:
      case AnswerStep::fixed_value: {
        // The code is scaled by kFactValueScale and then rounded through reading_value_at at the
        // requested precision.
        const std::int64_t code = step.kind == AnswerStep::value ? read_fact_value_code(values[step.at]) : step.code;
        const CompactFactReading reading{{}, {}, {}, static_cast<double>(code) / kFactValueScale, code};
        w = json::write_double(w, reading_value_at(reading, precision));
        break;
      }
      case AnswerStep::t_raw: {
        const std::optional<std::uint64_t> stamp = stamp_of(ts_text);
        // A timestamp that does not decode to six bytes leaves the t_raw member out.
        if (!stamp) break;
        static constexpr std::string_view kKey = R"(,"t_raw":)";
        copy_text(w, kKey.data(), kKey.size());
        w = json::write_uint(w + kKey.size(), *stamp);
        break;
      }
    }
  }
  // Shrinks out from the reserved room to the bytes actually written.
  out.resize(static_cast<std::size_t>(w - out.data()));
  return true;
}

}  // namespace vm
