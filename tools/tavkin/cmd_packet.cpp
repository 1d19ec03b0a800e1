// `tavkin inspect`: one packet explained for a person. The byte after a heartbeat's,
// difference's or template edit's body is the body's CRC-8 in a plain packet and a state
// check in a checked one; the packet does not say which, so the tool says which the byte
// reads as and, given the receiver's registry, whether a state check holds against the
// device's file. A signed packet shows its key id and tag, and with a key directory whether
// the tag verifies.
#include <cctype>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "codec.h"
#include "commands.h"
#include "json_view.h"
#include "packet_view.h"
#include "registry_file.h"
#include "signature_text.h"
#include "state_probe.h"
#include "tag_check.h"

namespace tavkin {
namespace {

// A signed packet: route count 3, the key id in byte 2 and the tag in bytes 3 to 9.
constexpr std::size_t kSignedRouteCount = 3, kKeyIdOffset = 2, kTagOffset = 3, kTagSize = 7;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool looks_like_hex(std::string_view text) {
  size_t digits = 0;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (c != ' ' && c != ':' && c != '\t') {
      return false;
    }
  }
  return digits > 0 && digits % 2 == 0;
}

std::string_view kind_of(std::uint8_t base_cmd) {
  switch (base_cmd) {
    case kDataFull: return "the whole compact fact";
    case kDataHeart: return "heartbeat: no value changed";
    case kDataDiff: return "difference: changed values only";
    case kDataEdit: return "template edit: another template's signature edited, and its changed values";
    default: return "not a data packet";
  }
}

// The template a packet refers to (a heartbeat's or difference's own, an edit's base), from
// the receiver's registry files.
std::optional<StoredTemplate> find_template(const std::string& root, const PacketView& v, std::uint32_t tid) {
  std::string error;
  const auto file = read_device_file(root, v.source_aid, error);
  if (!file) {
    fmt::print("            (registry: {})\n", error);
    return std::nullopt;
  }
  for (const auto& t : file->templates) {
    if (t.tid == tid) return t;
  }
  fmt::print("            (registry: device {} has no template {})\n", v.source_aid, tid);
  return std::nullopt;
}

// The changes of a difference body, or of an edit's values part, against template `tid` of
// `value_count` values when the registry holds it (else with the mask length guessed), each
// named by its label.
void print_changes(std::string_view body, std::uint32_t tid, std::optional<std::size_t> value_count,
                   const std::vector<std::string>& labels) {
  std::optional<DiffBody> diff;
  if (value_count) {
    diff = read_diff_body(body, *value_count);
    if (!diff) {
      fmt::print("            does not read for template {} with {} values: a receiver refuses it\n", tid,
                 *value_count);
      return;
    }
  } else {
    const auto lengths = plausible_mask_lengths(body);
    if (lengths.empty()) {
      fmt::print("            no mask length from 1 to 16 bytes reads this body exactly\n");
      return;
    }
    diff = read_diff_body_with_mask(body, lengths.front());
    if (lengths.size() > 1) {
      fmt::print("            mask length guessed as {} bytes (also possible: {}); give --registry to be sure\n",
                 lengths.front(), fmt::join(lengths.begin() + 1, lengths.end(), ", "));
    }
  }
  fmt::print("            mask 0x{} ({} byte{}), {} changed value{}\n", hex_encode(body.substr(0, diff->mask_bytes)),
             diff->mask_bytes, diff->mask_bytes == 1 ? "" : "s", diff->changes.size(),
             diff->changes.size() == 1 ? "" : "s");
  for (const auto& change : diff->changes) {
    const std::string label = change.position < labels.size() ? "  " + labels[change.position] : "";
    fmt::print("            value {:<3} \"{}\"{}\n", change.position, printable(change.value), label);
  }
  if (diff->trailing_bytes > 0) fmt::print("            {} byte(s) after the last change (ignored by receivers)\n", diff->trailing_bytes);
}

void print_diff(const PacketView& v, const std::optional<StoredTemplate>& stored) {
  if (!stored) return print_changes(v.body, v.tid, std::nullopt, {});
  const auto labels = slot_labels(stored->sig);
  print_changes(v.body, v.tid, labels.size(), labels);
}

// An edit body: its base and edits, and with the base at hand the signature they give,
// then the values part against the base's values.
void print_edit(const PacketView& v, const std::optional<StoredTemplate>& base) {
  std::string error;
  const auto edit = read_edit_body(v.body, error);
  if (!edit) {
    fmt::print("            does not read ({}): a receiver refuses it\n", error);
    return;
  }
  fmt::print("            base template {}, {} edit{}\n", edit->base_tid, edit->edits.size(),
             edit->edits.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < edit->edits.size(); ++i) {
    const SignatureEdit& e = edit->edits[i];
    fmt::print("            edit {:<7}keep {}, cut {}, add {} \"{}\"\n", i + 1, e.keep, e.cut, e.added.size(),
               printable(e.added));
  }
  if (!base) {
    // A base without values takes an empty mask, which no guess from one byte up finds.
    if (edit->values.empty()) return fmt::print("            no values part: a base template without values\n");
    return print_changes(edit->values, edit->base_tid, std::nullopt, {});
  }
  fmt::print("            base        {}\n", render_signature(base->sig));
  std::size_t failed = 0;
  const auto sig = apply_edits(base->sig, edit->edits, failed);
  if (!sig) {
    fmt::print("            edit {} runs past the end of template {}'s signature ({} bytes): a receiver refuses it\n",
               failed, edit->base_tid, base->sig.size());
    return;
  }
  fmt::print("            edited      {}\n", render_signature(*sig));
  print_changes(edit->values, edit->base_tid, slot_labels(base->sig).size(), slot_labels(*sig));
}

// The byte after a heartbeat's, difference's or edit's body: which check it reads as.
void print_check_byte(const PacketView& v) {
  if (v.crc8_stored == v.crc8_computed) {
    fmt::print("crc-8       0x{:02x}  ok\n", v.crc8_stored);
    fmt::print("            the body's CRC-8: a plain packet, or a state check that happens to equal it\n");
  } else {
    fmt::print("crc-8       0x{:02x}  not the body's CRC-8 (0x{:02x}): a state check (0x{:02x})\n", v.crc8_stored,
               v.crc8_computed, v.crc8_stored);
  }
}

// Whether that byte holds as a state check against the device's file, which holds the
// template (an edit's base). False when the byte reads as a state check and does not hold.
bool print_state(const PacketView& v, std::string_view packet, const std::string& registry,
                 const StoredTemplate& stored) {
  const bool is_body_crc8 = v.crc8_stored == v.crc8_computed;
  const std::string file = device_file_path(registry, v.source_aid);
  const std::string tid = v.base_cmd == kDataEdit ? fmt::format("{} (an edit of template {})", v.tid, stored.tid)
                                                  : fmt::format("{}", v.tid);
  const StateProbe probe = probe_state_check(packet, registry, v.source_aid);
  switch (probe.verdict) {
    case StateVerdict::holds:
      fmt::print("state       the check holds against template {} in {}\n", tid, file);
      return true;
    case StateVerdict::mismatch:
      if (is_body_crc8) {
        fmt::print("state       not a state check of template {} in {}: read it as a plain packet\n", tid, file);
        return true;
      }
      fmt::print("state       MISMATCH: template {} in {} is not the sender's state after this packet (a packet was "
                 "lost, or the file is stale); a checking receiver refuses it\n", tid, file);
      return false;
    case StateVerdict::undecided:
      fmt::print("state       cannot tell against {}: {}\n", file, probe.detail);
      return true;
  }
  return true;
}

// A signed packet's key id and tag (route entries 0 and 1), and with a key directory
// whether the tag verifies. False when a receiver with those keys refuses the packet
// for its tag (or for having none).
bool print_signing(const PacketView& v, std::string_view packet, const std::string& keys) {
  const bool is_signed = v.secure && v.route.size() == kSignedRouteCount;
  if (!is_signed) {
    if (keys.empty()) return true;
    fmt::print("tag         none: not signed; a receiver with the keys of {} refuses it\n", keys);
    return false;
  }
  const auto kid = static_cast<std::uint8_t>(packet[kKeyIdOffset]);
  const std::string_view tag = packet.substr(kTagOffset, kTagSize);
  fmt::print("key id      {}\n", kid);
  if (keys.empty()) {
    fmt::print("tag         {}  (not checked: give --keys)\n", hex_encode(tag));
    return true;
  }
  const TagCheck check = check_tag(packet, v.source_aid, kid, keys);
  switch (check.verdict) {
    case TagVerdict::verifies:
      fmt::print("tag         {}  verifies under device {}'s key {} ({})\n", hex_encode(tag), v.source_aid, kid,
                 check.detail);
      return true;
    case TagVerdict::does_not_verify:
      fmt::print("tag         {}  DOES NOT VERIFY under device {}'s key {} ({}): a receiver with these keys refuses "
                 "it\n",
                 hex_encode(tag), v.source_aid, kid, check.detail);
      return false;
    case TagVerdict::no_key:
      fmt::print("tag         {}  no key for device {} under key id {} ({}): a receiver with these keys refuses it\n",
                 hex_encode(tag), v.source_aid, kid, check.detail);
      return false;
  }
  return false;
}

}  // namespace

int run_inspect(const InspectOptions& options) {
  std::string input = options.packet;
  if (input.empty() || input == "-") input.assign(std::istreambuf_iterator<char>(std::cin), {});
  const std::string_view text = trim(input);
  const PacketFormat format = options.format.value_or(looks_like_hex(text) ? PacketFormat::hex : PacketFormat::base64);
  const auto packet = format == PacketFormat::hex ? hex_decode(text) : base64_decode(text, Base64Alphabet::standard);
  if (!packet) {
    fmt::print(stderr, "tavkin inspect: the packet is not valid {} text\n",
               format == PacketFormat::hex ? "hexadecimal" : "standard Base64 (with \"=\" padding)");
    return 1;
  }
  std::string error;
  const auto v = view_packet(*packet, error);
  if (!v) {
    fmt::print(stderr, "tavkin inspect: {}\n", error);
    return 1;
  }

  fmt::print("packet      {} bytes\n", packet->size());
  fmt::print("command     {}  {}", v->cmd, command_name(v->cmd));
  if (v->secure) fmt::print(" (secure variant of {})", v->base_cmd);
  fmt::print("\n");
  if (v->route.empty()) {
    fmt::print("route       none (source device 0)\n");
  } else if (v->secure && v->route.size() == kSignedRouteCount) {
    fmt::print("route       signed: entries 0 and 1 hold the key id and tag, entry 2 the source {}\n", v->source_aid);
  } else {
    fmt::print("route       {} hop{}: {} (last is the source)\n", v->route.size(), v->route.size() == 1 ? "" : "s",
               fmt::join(v->route, " -> "));
  }
  const bool tag_ok = print_signing(*v, *packet, options.keys);
  fmt::print("template    {}\n", v->tid);
  fmt::print("timestamp   {}  {}\n", v->timestamp_raw, timestamp_as_date(v->timestamp_raw));
  fmt::print("body        {} byte{}, {}\n", v->body.size(), v->body.size() == 1 ? "" : "s", kind_of(v->base_cmd));
  const bool is_edit = v->base_cmd == kDataEdit;
  const bool may_carry_state_check = v->base_cmd == kDataHeart || v->base_cmd == kDataDiff || is_edit;
  // An edit's template is new: what the registry can hold is its base.
  std::optional<StoredTemplate> stored;
  if (may_carry_state_check && !options.registry.empty() && !(is_edit && v->body.empty())) {
    stored = find_template(options.registry, *v, is_edit ? static_cast<unsigned char>(v->body[0]) : v->tid);
  }
  if (v->base_cmd == kDataFull) {
    fmt::print("            {}\n", printable(v->body));
    if (is_valid_utf8(v->body)) {
      fmt::print("            as the receiver answers it: {}\n",
                 to_json(compact_fact_view(without_routing_prefix(v->body))));
    }
  } else if (v->base_cmd == kDataDiff) {
    print_diff(*v, stored);
  } else if (is_edit) {
    print_edit(*v, stored);
  } else if (v->base_cmd != kDataHeart && !v->body.empty()) {
    fmt::print("            {}\n", printable(v->body));
  }
  const bool crc8_ok = v->crc8_stored == v->crc8_computed;
  const bool crc16_ok = v->crc16_stored == v->crc16_computed;
  if (may_carry_state_check) {
    print_check_byte(*v);
  } else {
    fmt::print("crc-8       0x{:02x}  {}\n", v->crc8_stored,
               crc8_ok ? "ok" : fmt::format("MISMATCH (the body gives 0x{:02x})", v->crc8_computed));
  }
  fmt::print("crc-16      0x{:04x}  {}\n", v->crc16_stored,
             crc16_ok ? "ok" : fmt::format("MISMATCH (the packet gives 0x{:04x}; receivers refuse it)", v->crc16_computed));
  // A state check in place of the CRC-8 is no fault; one that does not hold against the
  // receiver's file is.
  const bool check_ok =
      may_carry_state_check ? !stored || print_state(*v, *packet, options.registry, *stored) : crc8_ok;
  return check_ok && crc16_ok && tag_ok ? 0 : 1;
}

}  // namespace tavkin
