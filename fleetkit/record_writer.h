// The one writer of the library's big-endian byte records (docs/protocol.md, "Binary
// records"): integers, f64 as IEEE 754 bits, counted texts, absent texts, and on top of
// them the whole FactRecord and CompressorConfig. It remembers where each text's bytes
// sit, so that tests can corrupt them one at a time. Not thread-safe (one per record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact.h"

namespace fleetkit {

struct TextSpan {
  std::size_t offset;
  std::size_t length;
};

struct RecordWriter {
  std::string bytes;
  std::vector<TextSpan> texts;  // every counted text written, in order

  RecordWriter& u8(std::uint8_t v);
  RecordWriter& u32(std::uint32_t v);
  RecordWriter& u64(std::uint64_t v);
  RecordWriter& f64(double v);
  // A u32 length and the bytes.
  RecordWriter& text(std::string_view s);
  // A counted text, or the length word 0xFFFFFFFF for "absent".
  RecordWriter& optional_text(const std::optional<std::string>& s);

  RecordWriter& fact(const Fact& f);
  RecordWriter& config(const CompressorSettings& c);
};

// The FactRecord bytes of vm_compress_fact_v1.
[[nodiscard]] std::string fact_record(const Fact& f);
// The CompressorConfig bytes of vm_compressor_create_v1.
[[nodiscard]] std::string config_record(const CompressorSettings& c);

// Appends one big-endian integer to a record built by hand (batch inputs, requests).
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);

}  // namespace fleetkit
