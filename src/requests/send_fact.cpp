/*
 * Turns one compact fact into one framed packet appended to `out`. prepare_fact or
 * prepare_written_fact decomposes the text and reads its packet timestamp before any template is
 * touched; send_prepared wraps the text as a WholeText and hands its parts to send_parts, which
 * fuses them against the device's templates, writes or defers the device file, and frames the
 * packet signed or unsigned. note_not_handed_out and save_deferred act afterwards on the same
 * registry, for a packet the caller never got and for the saves a batch put off.
 */
#include "requests/send_fact.h"

#include <algorithm>

#include "compressor/decompose_written.h"
#include "auth/packet_tag.h"
#include "fusion/packet_encoder.h"
#include "fusion/state_check.h"
#include "fusion/template_edit.h"
#include "registry/registry_file.h"
#include "support/fault.h"
#include "wire/command.h"
#include "wire/packet_header.h"

namespace vm {

namespace {

// Failing here returns no_packet before send_parts runs, so an unreadable timestamp leaves every
// template as it was.
SendResult finish_prepare(std::string_view text, PreparedFact& prepared) {
  const std::optional<PacketTimestamp> ts = read_packet_timestamp(prepared.decomposed.ts);
  if (!ts) return SendResult::no_packet;
  prepared.ts = *ts;
  prepared.whole = must_travel_whole(prepared.decomposed.sig, text);
  return SendResult::packet;
}

}  // namespace

SendResult prepare_fact(std::string_view text, PreparedFact& prepared) {
  if (!decompose(text, prepared.decomposed)) return SendResult::undecomposable;
  return finish_prepare(text, prepared);
}

SendResult prepare_written_fact(std::string_view text, const FactLayout& layout, PreparedFact& prepared) {
  if (!decompose_written(text, layout, prepared.decomposed)) return SendResult::undecomposable;
  return finish_prepare(text, prepared);
}

SendResult send_parts(TemplateRegistry& registry, DeviceId aid, SendOptions options, const FactParts& fact,
                      WholeText& whole_text, std::optional<std::string_view> registry_root,
                      DeferredSaves* deferred, std::string& out) {
  load_device_file(registry, aid, registry_root);
  // Reused per thread; `body` may view it, and that view is used only before this call returns.
  thread_local std::string diff_body;
  std::optional<std::pair<std::uint8_t, DeviceKey>> signing;
  if (options.keys != nullptr) {
    signing = options.keys->sending_key(aid);
    // Both refusals happen before device_for and the encoder, so they change nothing; a timestamp
    // equal to the newest one is refused as well as an older one.
    if (!signing) return SendResult::not_authenticated;
    const DeviceTemplates* known = find_device(registry, aid);
    if (known != nullptr && timestamp_number(fact.ts) <= known->newest_timestamp) return SendResult::no_packet;
  }
  DeviceTemplates& device = device_for(registry, aid);
  // Indexing with [] creates the device's key-frame entry the first time the option is on.
  std::optional<KeyFrameCount>* key_frames = options.key_frames.enabled() ? &registry.key_frames[aid] : nullptr;
  const bool key_frame = key_frames != nullptr && key_frame_due(options.key_frames, *key_frames, options.now);
  const bool forced = options.force_full || fact.whole || key_frame;
  auto decision = encode_into(device, forced, fact.sig, fact.vals, diff_body, EncodeFor::packet);
  if (!decision) return SendResult::no_packet;
  bool whole = (decision->flags & DECISION_FULL_BODY) != 0;
  // An edit is tried only when the encoder chose a full body for a new template on its own; if
  // write_template_edit succeeds, the packet goes as DATA_EDIT with `diff_body` as its body. The
  // size of the whole text is passed to it, which can make the caller compute that text.
  if (whole && options.template_edits && !forced && (decision->flags & DECISION_NEW_TEMPLATE) &&
      write_template_edit(device, decision->tid, fact.sig, fact.vals, whole_text.text().size(), diff_body)) {
    decision->command = DATA_EDIT;
    whole = false;
  }
  // Only a DATA_FULL command counts as a key frame for the device's count.
  if (key_frames != nullptr) count_packet(options.key_frames, *key_frames, decision->command == DATA_FULL, options.now);
  if (signing) device.newest_timestamp = timestamp_number(fact.ts);
  // A signing sender writes every packet's timestamp down, so that one restarted on its
  // files never sends a fact its receivers would refuse as a replay.
  if (signing || (decision->flags & (DECISION_NEW_TEMPLATE | DECISION_STATE_CHANGED))) {
    if (deferred == nullptr) {
      save_device_file(registry, aid, registry_root);
    } else if (deferred->devices.empty() || deferred->devices.back() != aid) {
      deferred->devices.push_back(aid);
    }
  }
  // text() is called only when the packet goes whole, so a WholeText that builds its text lazily
  // does that work only then.
  const std::string_view body = whole ? whole_text.text() : std::string_view(diff_body);
  // After a heartbeat, difference or edit the template holds this fact's signature and values;
  // the check reads the stored copies, which it reads fastest.
  std::optional<std::uint8_t> check;
  // A whole packet keeps the CRC-8 of its body; only a packet that is not whole carries the state
  // check.
  if (options.state_check && !whole) {
    const std::uint32_t sig_crc = cached_signature_crc(device, decision->tid, fact.sig);
    const std::vector<std::string>& stored = find_template(device, decision->tid)->values;
    check = fold_state_check(template_state_digest(sig_crc, std::span<const std::string>(stored)),
                             timestamp_number(fact.ts));
  }
  // Packet numbers never exceed one byte and the timestamp was read already: framing
  // cannot fail, so the template change above always travels.
  if (signing) {
    // Remembers where this packet starts, so that sign_packet covers only its bytes and not
    // packets already in `out`.
    const std::size_t start = out.size();
    const bool framed = frame_unsigned_for_key(signed_command(decision->command), signing->first, aid, decision->tid,
                                               fact.ts, body, out, check);
    VM_CHECK(framed);
    sign_packet(std::span<char>(out).subspan(start), signing->first, signing->second);
    return SendResult::packet;
  }
  const bool framed = frame_packet(decision->command, aid, decision->tid, fact.ts, body, out, check);
  VM_CHECK(framed);
  return SendResult::packet;
}

SendResult send_prepared(TemplateRegistry& registry, DeviceId aid, SendOptions options, std::string_view text,
                         const PreparedFact& prepared, std::optional<std::string_view> registry_root,
                         DeferredSaves* deferred, std::string& out) {
  struct Given final : WholeText {
    std::string_view given;
    std::string_view text() override { return given; }
  } whole_text;
  whole_text.given = text;
  const FactParts parts{prepared.decomposed.sig, prepared.decomposed.vals, prepared.ts, prepared.whole};
  return send_parts(registry, aid, options, parts, whole_text, registry_root, deferred, out);
}

SendResult send_fact_text(TemplateRegistry& registry, DeviceId aid, SendOptions options, std::string_view text,
                          std::optional<std::string_view> registry_root, DeferredSaves* deferred,
                          std::string& out) {
  // Reused per thread; its decomposition holds views into `text`, so it is valid only during this
  // call.
  thread_local PreparedFact prepared;
  const SendResult ready = prepare_fact(text, prepared);
  if (ready != SendResult::packet) return ready;
  return send_prepared(registry, aid, options, text, prepared, registry_root, deferred, out);
}

void note_not_handed_out(TemplateRegistry& registry, std::string_view packet) {
  const std::optional<HeaderInfo> header = parse_header(as_bytes(packet));
  VM_CHECK(header.has_value());  // the packet was framed here
  DeviceTemplates* device = find_device(registry, DeviceId{header->source_aid});
  // A device the registry does not know is left alone; for a known one the packet's template sends
  // its next packet whole.
  if (device != nullptr) mark_whole_due(*device, TemplateId{header->tid});
}

void save_deferred(const TemplateRegistry& registry, DeferredSaves& deferred,
                   std::optional<std::string_view> registry_root) {
  std::vector<DeviceId>& devices = deferred.devices;
  // Sorting and then unique writes each device's file once, however often a batch noted it.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  for (DeviceId aid : devices) save_device_file(registry, aid, registry_root);
  devices.clear();
}

}  // namespace vm
