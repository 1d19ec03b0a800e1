// Compact texts through vm_auto_decompose_input. Oracle: a direct reference of the split
// (routing prefix, header, segments, the last ":" of each reading) builds the expected
// record byte for byte; texts that are not UTF-8 or have no "|" or "." must give 0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "velmarinthos_tavkin.h"

namespace {

std::optional<std::string> reference_record(std::string_view text) {
  if (!fuzz::utf8_ok(text)) return std::nullopt;
  // Only the part after the first ';' is split, so in "r1;node7.x|..." the routing prefix "r1;" is
  // dropped.
  if (const auto semi = text.find(';'); semi != std::string_view::npos) text = text.substr(semi + 1);
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(0, bar);
  // The last '.' of the header divides the signature part from the timestamp text, so "a.b.c"
  // gives "a.b" and "c".
  const auto dot = header.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;

  // The signature keeps the header up to that dot and puts a {TS} placeholder where the timestamp
  // text was.
  std::string sig = std::string(header.substr(0, dot)) + ".{TS}|";
  std::vector<std::string_view> vals;
  std::vector<std::string> forms;
  std::string_view body = text.substr(bar + 1);
  while (true) {
    const auto end = body.find('|');
    // substr with npos takes the rest, so the final segment goes through the same code; empty
    // segments, such as those from "||", are skipped.
    const std::string_view segment = body.substr(0, end);
    if (!segment.empty()) {
      std::string form(segment);
      if (const auto gt = segment.find('>'); gt != std::string_view::npos) {
        const std::string_view rest = segment.substr(gt + 1);
        // The last ':' after the first '>' splits a reading, so "d>0.1,km:-c" gives the values
        // "0.1,km" and "-c".
        if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
          vals.push_back(rest.substr(0, colon));
          vals.push_back(rest.substr(colon + 1));
          // The reading stays in the signature as its id followed by fixed placeholder bytes that
          // stand for the two values.
          form = std::string(segment.substr(0, gt)) + "\x3E\x01\x3A\x01";
        }
      }
      forms.push_back(form);
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  // The forms are joined with '|', and the signature closes with one more '|'.
  for (std::size_t i = 0; i < forms.size(); ++i) sig += (i ? "|" : "") + forms[i];
  sig += '|';

  const std::string_view ts = header.substr(dot + 1);
  fleetkit::RecordWriter r;
  // The record holds three u32 sizes (timestamp text, signature and value count), then the raw
  // timestamp and signature bytes without length words, then each value as a counted text.
  r.u32(static_cast<std::uint32_t>(ts.size())).u32(static_cast<std::uint32_t>(sig.size()));
  r.u32(static_cast<std::uint32_t>(vals.size()));
  r.bytes.append(ts).append(sig);
  for (std::string_view v : vals) r.text(v);
  return r.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A null buffer of size 0 asks only for the size: the call returns the negated record length, or
  // 0 when the text is refused.
  const std::int32_t needed = vm_auto_decompose_input(data, size, nullptr, 0);
  const auto expected = size == 0 ? std::nullopt : reference_record(fuzz::text_of(data, size));
  FUZZ_CHECK((needed != 0) == expected.has_value());
  if (!expected) return 0;
  FUZZ_CHECK(needed == -static_cast<std::int32_t>(expected->size()));
  // Four spare bytes preset to 0xEE must come back unchanged, which checks that nothing is written
  // past the record.
  std::vector<std::uint8_t> out(expected->size() + 4, 0xEE);
  FUZZ_CHECK(vm_auto_decompose_input(data, size, out.data(), out.size()) == -needed);
  FUZZ_CHECK(fuzz::text_of(out.data(), expected->size()) == *expected);
  for (std::size_t i = expected->size(); i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xEE);
  return 0;
}
