#include "requests/send_record.h"

#include <cstring>
#include <vector>

#include "compressor/compress_fact.h"
#include "compressor/fact_layout.h"
#include "compressor/timestamp_code.h"
#include "compressor/value_encoding.h"
#include "fusion/steady_shape.h"
#include "support/fault.h"
#include "support/scratch.h"
#include "wire/base62.h"
#include "wire/byte_reader.h"

namespace vm {
namespace {

// A record kept as a shape is held by its device for as long as the device keeps sending
// it. Steady facts are a few hundred bytes; a huge record goes the full road each time
// rather than stay resident twice over (its template holds it once already).
constexpr std::size_t kLargestSteadyRecord = 16 * 1024;

CompressorKey key_of(const FactCompressor& c) noexcept {
  return {c.state_map.version(), c.unit_map.version(), c.scale, c.ms_timestamps};
}

double f64_at(ByteSpan record, std::uint32_t at) noexcept {
  const auto bits = load_big_endian<std::uint64_t>(record.data() + at);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The six bytes that the timestamp code of `t` carries (timestamp_code.h), which a packet
// takes from it.
PacketTimestamp packet_timestamp(Timestamp48 t) noexcept {
  PacketTimestamp ts;
  for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<std::uint8_t>(raw(t) >> (8 * (ts.size() - 1 - i)));
  return ts;
}

// The text of the record, written only when its packet carries it whole.
class RecordText final : public WholeText {
 public:
  RecordText(const FactCompressor& c, ByteSpan record, std::string_view prefix, std::string& text)
      : c_(c), record_(record), prefix_(prefix), text_(text) {}
  std::string_view text() override {
    text_.assign(prefix_);
    // The record has the shape of one that compressed: so does it.
    VM_CHECK(compress_fact(c_, record_, text_));
    return text_;
  }

 private:
  const FactCompressor& c_;
  ByteSpan record_;
  std::string_view prefix_;
  std::string& text_;
};

struct FullScratch {
  std::string text;
  FactLayout layout;
  PreparedFact prepared;
};

struct SteadyScratch {
  std::string value_text;
  std::vector<std::string_view> vals;
  std::string whole_text;
};

// Whether the decomposition took every value from where the writer put it, so that a
// record of the same shape decomposes the same way around its own value codes (which hold
// no byte that decomposition splits at).
bool values_where_written(std::string_view text, const FactLayout& layout, const DecomposedFact& d) noexcept {
  const auto at = [&](std::string_view part, std::size_t from, std::size_t to) {
    return part.data() == text.data() + from && part.size() == to - from;
  };
  if (d.vals.size() != 2 * layout.readings.size() || !at(d.ts, layout.ts_dot + 1, layout.header_bar)) return false;
  for (std::size_t i = 0; i < layout.readings.size(); ++i) {
    const ReadingLayout& r = layout.readings[i];
    if (!at(d.vals[2 * i], r.gt + 1, r.colon) || !at(d.vals[2 * i + 1], r.colon + 1, r.bar)) return false;
  }
  return true;
}

// Keeps the shape of a record that went the full road, for its device's next records.
void remember_shape(DeviceTemplates& device, const CompressorKey& key, ByteSpan record, std::string_view text,
                    const FactLayout& layout, const PreparedFact& prepared) {
  if (!device.steady.worth_keeping()) return;
  const DecomposedFact& d = prepared.decomposed;
  // A fact that always travels whole gains nothing from the values alone.
  if (prepared.whole || record.size() > kLargestSteadyRecord ||
      !values_where_written(text, layout, d)) {
    device.steady.forget();
    return;
  }
  SteadyShape& shape = device.steady.replace();
  shape.compressor = key;
  shape.record.assign(as_text(record));
  VM_CHECK(value_offsets(record, shape.value_at) && shape.value_at.size() == layout.readings.size() + 1);
  shape.sig.assign(d.sig);
  shape.codes.clear();
  shape.code_ends.clear();
  for (std::size_t i = 0; i < d.vals.size(); i += 2) {
    shape.codes.append(d.vals[i]);
    shape.code_ends.push_back(static_cast<std::uint32_t>(shape.codes.size()));
  }
  device.steady.keep();
}

SendResult send_in_full(TemplateRegistry& registry, const FactCompressor& c, DeviceId aid, SendOptions options,
                        ByteSpan record, std::string_view prefix, std::optional<std::string_view> root,
                        DeferredSaves* deferred, std::string& out, bool remember) {
  thread_local FullScratch scratch;
  scratch.text.assign(prefix);
  if (!compress_fact(c, record, scratch.text, scratch.layout)) return SendResult::malformed_record;
  // The signature and values come from where compression put them, not from a search.
  const SendResult ready = prepare_written_fact(scratch.text, scratch.layout, scratch.prepared);
  if (ready != SendResult::packet) return ready;
  const SendResult sent = send_prepared(registry, aid, options, scratch.text, scratch.prepared, root, deferred, out);
  if (remember) remember_shape(device_for(registry, aid), key_of(c), record, scratch.text, scratch.layout,
                               scratch.prepared);
  return sent;
}

// The values of `record` formatted as compression writes them, beside the shape's
// signature and "state.unit" values, and its packet timestamp: the parts that decomposing
// its text would give.
SendResult send_steady(TemplateRegistry& registry, const FactCompressor& c, DeviceId aid, SendOptions options,
                       ByteSpan record, std::string_view prefix, const SteadyShape& shape,
                       std::optional<std::string_view> root, DeferredSaves* deferred, std::string& out) {
  thread_local SteadyScratch scratch;
  const ScratchRelease release(scratch.value_text, scratch.vals, scratch.whole_text);
  const std::size_t readings = shape.value_at.size() - 1;
  scratch.value_text.resize(readings * kMaxBase62Length);
  scratch.vals.resize(2 * readings);
  char* w = scratch.value_text.data();
  for (std::size_t i = 0; i < readings; ++i) {
    char* const end = write_value_code(w, f64_at(record, shape.value_at[i + 1]), c.scale, Scaling::scaled);
    scratch.vals[2 * i] = shape.code(i);
    scratch.vals[2 * i + 1] = std::string_view(w, static_cast<std::size_t>(end - w));
    w = end;
  }
  RecordText whole_text(c, record, prefix, scratch.whole_text);
  const FactParts parts{shape.sig, scratch.vals,
                        packet_timestamp(timestamp_48(f64_at(record, shape.value_at[0]), c.ms_timestamps)), false};
  return send_parts(registry, aid, options, parts, whole_text, root, deferred, out);
}

const SteadyShape* steady_shape_of(const TemplateRegistry& registry, const CompressorKey& key, DeviceId aid,
                                   ByteSpan record) noexcept {
  const DeviceTemplates* device = find_device(registry, aid);
  if (device == nullptr) return nullptr;
  const SteadyShape* shape = device->steady.shape();
  return shape != nullptr && shape->matches(key, record) ? shape : nullptr;
}

}  // namespace

SendResult send_record(TemplateRegistry& registry, const FactCompressor& compressor, DeviceId aid,
                       SendOptions options, ByteSpan record, std::string_view prefix,
                       std::optional<std::string_view> registry_root, DeferredSaves* deferred, std::string& out) {
  if (const SteadyShape* shape = steady_shape_of(registry, key_of(compressor), aid, record))
    return send_steady(registry, compressor, aid, options, record, prefix, *shape, registry_root, deferred, out);
  return send_in_full(registry, compressor, aid, options, record, prefix, registry_root, deferred, out, true);
}

SendResult send_record_in_full(TemplateRegistry& registry, const FactCompressor& compressor, DeviceId aid,
                               SendOptions options, ByteSpan record, std::string_view prefix,
                               std::optional<std::string_view> registry_root, DeferredSaves* deferred,
                               std::string& out) {
  return send_in_full(registry, compressor, aid, options, record, prefix, registry_root, deferred, out, false);
}

bool takes_steady_road(const TemplateRegistry& registry, const FactCompressor& compressor, DeviceId aid,
                       ByteSpan record) noexcept {
  return steady_shape_of(registry, key_of(compressor), aid, record) != nullptr;
}

}  // namespace vm
