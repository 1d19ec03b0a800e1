// The fact record (fact_record.h) of a fact that a fact reader gives (fact_text_writer.h
// names the readers): hosts that hold their facts as objects of their own (the Python
// extension's dicts) hand them to the record senders as records. Pure; the caller owns
// the buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "compressor/fact_record.h"
#include "wire/byte_reader.h"

namespace vm {

enum class RecordWritten {
  written,
  reader_failed,  // a part was missing or malformed; the reader said why
  too_long,       // a text of 2^32 - 1 bytes or more, which no record can count
};

namespace fact_record {

inline constexpr std::uint32_t kAbsent = 0xFFFFFFFF;

inline void put_f64(std::string& out, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  put_u32(out, static_cast<std::uint32_t>(bits >> 32));
  put_u32(out, static_cast<std::uint32_t>(bits));
}

[[nodiscard]] inline bool put_text(std::string& out, std::string_view text) {
  if (text.size() >= kAbsent) return false;
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
  return true;
}

[[nodiscard]] inline bool put_optional_text(std::string& out, const std::optional<std::string_view>& text) {
  if (!text) {
    put_u32(out, kAbsent);
    return true;
  }
  return put_text(out, *text);
}

}  // namespace fact_record

// Replaces `out` with the record of the fact that `reader` gives.
template <class Reader>
[[nodiscard]] RecordWritten write_fact_record(Reader& reader, std::string& out) {
  using namespace fact_record;
  out.clear();
  const auto header = reader.header();
  if (!header) return RecordWritten::reader_failed;
  if (!put_text(out, header->id) || !put_text(out, header->state)) return RecordWritten::too_long;
  put_f64(out, header->timestamp);
  put_u32(out, header->reading_count);
  for (std::uint32_t i = 0; i < header->reading_count; ++i) {
    const auto reading = reader.next_reading();
    if (!reading) return RecordWritten::reader_failed;
    if (!put_text(out, reading->id) || !put_text(out, reading->state)) return RecordWritten::too_long;
    put_f64(out, reading->value);
    if (!put_text(out, reading->unit)) return RecordWritten::too_long;
  }
  const auto trailers = reader.trailers();
  if (!trailers) return RecordWritten::reader_failed;
  if (!put_optional_text(out, trailers->geohash) || !put_optional_text(out, trailers->url) ||
      !put_optional_text(out, trailers->msg))
    return RecordWritten::too_long;
  return RecordWritten::written;
}

}  // namespace vm
