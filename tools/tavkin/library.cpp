// The tool's side of the C interface; see library.h.
#include "library.h"

#include <bit>
#include <utility>

#include <fmt/format.h>

#include <simdjson.h>

#include "fleetkit/record_writer.h"
#include "json_text.h"
#include "velmarinthos_tavkin.h"

namespace tavkin {
namespace {

const auto* as_bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The batch input's item count sits after the compressor handle and the context number.
constexpr std::size_t kBatchCountOffset = 16;

// Reads four bytes big-endian, so the caller must ensure they exist. 00 00 01 02 gives 258.
std::size_t get_be32(std::string_view s) {
  const auto* p = as_bytes(s);
  return std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | p[3];
}

using RequestExport = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t) noexcept;

// The buffer only grows and is reused across calls, so the answer's view is valid only until the
// next call. A result of zero or less gives an empty view but keeps the result; a negative result
// is the size the export asked for.
Answer call(RequestExport fn, std::string_view in, std::size_t capacity, std::string& buffer) {
  if (buffer.size() < capacity) buffer.resize(capacity);
  const std::int32_t result = fn(as_bytes(in), in.size(), reinterpret_cast<std::uint8_t*>(buffer.data()), capacity);
  return {result, result > 0 ? std::string_view(buffer.data(), static_cast<std::size_t>(result)) : std::string_view{}};
}

}  // namespace

// Handle 0 means the library refused the settings. longest_code is kept so that text_bound can
// size compress's buffer.
std::optional<Compressor> Compressor::create(const CompressorSettings& settings) {
  const std::string record = config_record(settings);
  const std::uint64_t handle = vm_compressor_create_v1(as_bytes(record), record.size());
  if (handle == 0) return std::nullopt;
  return Compressor(handle, longest_code(settings));
}

// exchange leaves the source with handle 0, so only one object frees the handle.
Compressor::Compressor(Compressor&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)), longest_code_(other.longest_code_) {}

Compressor::~Compressor() {
  if (handle_ != 0) (void)vm_compressor_free_v1(handle_);
}

std::size_t Compressor::text_bound(std::size_t record_size) const {
  return VM_COMPACT_TEXT_BOUND(record_size, longest_code_);
}

std::optional<std::string> Compressor::compress(std::string_view record) const {
  std::string text(text_bound(record.size()), '\0');
  std::int32_t n = vm_compress_fact_v1(handle_, as_bytes(record), record.size(),
                                       reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  if (n < 0) {  // compression keeps no state, so asking again is safe
    // The negation is done in int64 because negating INT32_MIN in int32 would overflow.
    text.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = vm_compress_fact_v1(handle_, as_bytes(record), record.size(), reinterpret_cast<std::uint8_t*>(text.data()),
                            text.size());
  }
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Optional members are written only when set. For ctx 7 and text "a" with everything off, the
// request is {"ctx_id":7,"raw_input":"a"}. Strings go through append_json_string for escaping.
std::string run_request(std::uint64_t ctx, std::string_view text, std::optional<std::uint32_t> src_aid, bool full,
                        std::string_view registry_root, const SendSwitches& send, double now) {
  std::string json = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":";
  append_json_string(json, text);
  if (full) json += ",\"strategy\":\"full\"";
  if (src_aid) json += ",\"src_aid\":" + std::to_string(*src_aid);
  if (!registry_root.empty()) {
    json += ",\"registry_root\":";
    append_json_string(json, registry_root);
  }
  if (send.state_check) json += ",\"state_check\":true";
  if (send.template_edits) json += ",\"template_edits\":true";
  const KeyFrames& key_frames = send.key_frames;
  if (key_frames.every > 0) json += ",\"keyframe_every\":" + std::to_string(key_frames.every);
  // "now" is sent only with keyframe_seconds, the only member that uses it.
  if (key_frames.seconds > 0) json += fmt::format(",\"keyframe_seconds\":{},\"now\":{}", key_frames.seconds, now);
  json += '}';
  return json;
}

std::string decompress_request(std::uint64_t ctx, std::string_view packet_b64, std::string_view registry_root,
                               bool state_check) {
  std::string json = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":";
  append_json_string(json, packet_b64);
  if (!registry_root.empty()) {
    json += ",\"registry_root\":";
    append_json_string(json, registry_root);
  }
  if (state_check) json += ",\"state_check\":true";
  json += '}';
  return json;
}

BatchInput::BatchInput(std::uint64_t compressor, std::uint64_t ctx, std::string_view registry_root,
                       const SendSwitches& send) {
  const KeyFrames& key_frames = send.key_frames;
  const bool keyed = key_frames.every > 0 || key_frames.seconds > 0;
  fleetkit::put_u64(bytes_, compressor);
  fleetkit::put_u64(bytes_, ctx);
  fleetkit::put_u32(bytes_, 0);  // the item count, written by add()
  fleetkit::put_u32(bytes_, registry_root.size() | (send.state_check ? VM_BATCH_STATE_CHECK : 0) |
                                (keyed ? VM_BATCH_KEY_FRAMES : 0) |
                                (send.template_edits ? VM_BATCH_TEMPLATE_EDITS : 0));
  bytes_ += registry_root;
  if (keyed) {
    fleetkit::put_u64(bytes_, key_frames.every);
    // seconds travels as the bit pattern of its double.
    fleetkit::put_u64(bytes_, std::bit_cast<std::uint64_t>(key_frames.seconds));
  }
}

// Each item is u32 aid, one byte for full, u32 record length, then the record.
void BatchInput::add(std::uint32_t aid, bool full, std::string_view record, std::size_t text_size) {
  fleetkit::put_u32(bytes_, aid);
  bytes_ += full ? '\1' : '\0';
  fleetkit::put_u32(bytes_, record.size());
  bytes_ += record;
  ++count_;
  // Rewrites the count, big-endian, at offset 16 after each item, so bytes() is complete between
  // any two adds.
  for (int i = 0; i < 4; ++i) bytes_[kBatchCountOffset + i] = static_cast<char>(count_ >> (24 - 8 * i));
  // The batch fuses the routed text "<aid>;<compact text>".
  capacity_ += 4 + VM_PACKET_BOUND(std::to_string(aid).size() + 1 + text_size);
}

// Skips the answer's first four bytes. Each packet is then a big-endian u32 length and its bytes.
// A truncated length or body stops the loop and leaves the remaining entries empty; packets past
// `items` are ignored.
std::vector<std::string> batch_packets(std::string_view answer, std::size_t items) {
  std::vector<std::string> packets(items);
  std::size_t pos = 4;
  for (auto& packet : packets) {
    if (pos + 4 > answer.size()) break;
    const std::size_t n = get_be32(answer.substr(pos));
    if (pos + 4 + n > answer.size()) break;
    packet.assign(answer.substr(pos + 4, n));
    pos += 4 + n;
  }
  return packets;
}

Answer call_run(std::string_view request, std::size_t text_size, std::string& buffer) {
  return call(vm_fusion_run_json_v1, request, VM_PACKET_BOUND(text_size), buffer);
}

// Retries once, only when the first result is negative. That result's magnitude is the size asked
// for.
Answer call_decompress(std::string_view request, std::size_t capacity, std::string& buffer) {
  Answer answer = call(vm_fusion_decompress_json_v1, request, capacity, buffer);
  if (answer.result < 0) {
    answer = call(vm_fusion_decompress_json_v1, request, static_cast<std::size_t>(-static_cast<std::int64_t>(answer.result)),
                  buffer);
  }
  return answer;
}

Answer call_batch(std::string_view input, std::size_t capacity, std::string& buffer) {
  return call(vm_pipeline_batch_v1, input, capacity, buffer);
}

bool receive_packets(std::uint64_t ctx, std::string_view registry_root, bool state_check, bool defer_saves,
                     std::optional<int> precision, std::span<const std::string_view> packets,
                     const std::function<void(std::size_t, const vm_received_v1&)>& on_packet) {
  // Each packet gets a u32 length prefix, in the same order as `packets`.
  std::string framed;
  for (std::string_view packet : packets) {
    fleetkit::put_u32(framed, packet.size());
    framed += packet;
  }
  // The callback has no captures, so it converts to a C function pointer. It gets this struct
  // through `user` and numbers packets in callback order from 0.
  struct Progress {
    const std::function<void(std::size_t, const vm_received_v1&)>& on_packet;
    std::size_t next = 0;
  } progress{on_packet};
  const auto callback = [](void* user, const vm_received_v1* received) {
    auto& p = *static_cast<Progress*>(user);
    p.on_packet(p.next++, *received);
  };
  const std::uint32_t flags = (state_check ? VM_RECEIVE_STATE_CHECK : 0u) | (defer_saves ? VM_RECEIVE_DEFER_SAVE : 0u) |
                              (precision ? VM_RECEIVE_PRECISION(*precision) : 0u);
  const std::int32_t received = vm_receive_packets_v1(ctx, as_bytes(registry_root), registry_root.size(), flags,
                                                      as_bytes(framed), framed.size(), callback, &progress);
  // Counts as success only if the library reports every packet received. A negative result fails.
  return received >= 0 && static_cast<std::size_t>(received) == packets.size();
}

// Starts with 256 bytes and retries once with the size asked for. nullopt means the answer carried
// no "error" member, that is, the keys were set.
std::optional<std::string> set_context_keys(std::uint64_t ctx, std::string_view dir) {
  std::string buffer(256, '\0');
  const auto call_keys = [&] {
    return vm_context_keys_v1(ctx, as_bytes(dir), dir.size(), reinterpret_cast<std::uint8_t*>(buffer.data()),
                              buffer.size());
  };
  std::int32_t n = call_keys();
  if (n < 0) {  // a long error text; loading the same directory again gives the same answer
    buffer.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = call_keys();
  }
  if (n <= 0) return "the library did not answer the key directory request";
  return answer_error(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

std::int32_t save_context(std::uint64_t ctx, std::string_view registry_root, bool fsync) {
  return vm_context_save_v1(ctx, as_bytes(registry_root), registry_root.size(), fsync ? VM_SAVE_FSYNC : 0u);
}

// One parser per thread is reused across calls. An "error" member that is missing or is not a
// string counts as no error.
std::optional<std::string> answer_error(std::string_view json) {
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size()).get(doc) != simdjson::SUCCESS) return "the answer is not JSON";
  simdjson::dom::object object;
  if (doc.get(object) != simdjson::SUCCESS) return "the answer is not a JSON object";
  std::string_view error;
  if (object["error"].get(error) != simdjson::SUCCESS) return std::nullopt;
  return std::string(error);
}

std::optional<std::string> signature_of(std::string_view text) {
  // The record: ts length, sig length, value count (u32 each), then ts and sig.
  std::string record(VM_PACKET_BOUND(text.size()), '\0');
  const auto decompose = [&] {
    return vm_auto_decompose_input(as_bytes(text), text.size(), reinterpret_cast<std::uint8_t*>(record.data()),
                                   record.size());
  };
  std::int32_t n = decompose();
  if (n < 0) {  // a pure call: asking again with the size it named gives the same record
    record.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(n)));
    n = decompose();
  }
  // Fewer than 12 bytes cannot hold the three counts; this also catches a result that is still
  // negative after the retry.
  if (n < 12) return std::nullopt;
  const std::string_view view(record.data(), static_cast<std::size_t>(n));
  const std::size_t ts = get_be32(view), sig = get_be32(view.substr(4));
  // The signature follows the 12-byte header and the timestamp. With ts 6 and sig 10 it is bytes
  // 18-27, which needs a view of at least 28 bytes.
  if (12 + ts + sig > view.size()) return std::nullopt;
  return std::string(view.substr(12 + ts, sig));
}

}  // namespace tavkin
