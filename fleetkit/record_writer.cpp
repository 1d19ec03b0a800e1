// The record writer; see record_writer.h.
#include "record_writer.h"

#include <bit>

namespace fleetkit {
namespace {

// The length word that an absent optional text writes in place of a byte count.
constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

template <typename Word>
void put_big_endian(std::string& out, Word v) {
  // The shift starts at the top byte, so for a u32 the shifts are 24, 16, 8 and 0, and 0x0A0B0C0D
  // is written as 0A 0B 0C 0D.
  for (int shift = 8 * (int{sizeof(Word)} - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

}  // namespace

void put_u32(std::string& out, std::uint32_t v) { put_big_endian(out, v); }
void put_u64(std::string& out, std::uint64_t v) { put_big_endian(out, v); }

RecordWriter& RecordWriter::u8(std::uint8_t v) {
  bytes += static_cast<char>(v);
  return *this;
}

RecordWriter& RecordWriter::u32(std::uint32_t v) {
  put_u32(bytes, v);
  return *this;
}

RecordWriter& RecordWriter::u64(std::uint64_t v) {
  put_u64(bytes, v);
  return *this;
}

RecordWriter& RecordWriter::f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }

RecordWriter& RecordWriter::text(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  // The span is taken after the length word, so its offset points at the text's first byte, not at
  // its count.
  texts.push_back({bytes.size(), s.size()});
  bytes += s;
  return *this;
}

RecordWriter& RecordWriter::optional_text(const std::optional<std::string>& s) {
  return s ? text(*s) : u32(kAbsent);
}

RecordWriter& RecordWriter::fact(const Fact& f) {
  // This is the FactRecord field order: id, state, timestamp and reading count; then each
  // reading's id, state, value and unit; then geohash, url and msg.
  text(f.id).text(f.s).f64(f.timestamp).u32(static_cast<std::uint32_t>(f.readings.size()));
  for (const Reading& r : f.readings) text(r.id).text(r.s).f64(r.v).text(r.u);
  return optional_text(f.geohash).optional_text(f.url).optional_text(f.msg);
}

RecordWriter& RecordWriter::config(const CompressorSettings& c) {
  u32(c.precision).u8(c.ms_timestamps);
  // Units come before states, and each is written as a u32 pair count followed by name and code
  // texts in the settings' order.
  for (const auto* pairs : {&c.units, &c.states}) {
    u32(static_cast<std::uint32_t>(pairs->size()));
    for (const auto& [name, code] : *pairs) text(name).text(code);
  }
  return *this;
}

// The temporary writer's bytes are moved out, and its text spans are discarded.
std::string fact_record(const Fact& f) { return std::move(RecordWriter{}.fact(f).bytes); }

std::string config_record(const CompressorSettings& c) { return std::move(RecordWriter{}.config(c).bytes); }

}  // namespace fleetkit
