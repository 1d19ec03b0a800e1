// Template edit packets (VM_DATA_EDIT) received by a context that learnt a few templates
// of its devices from full packets. Input: records joined by FE FD FC FB, each the new
// template's number, an option byte (bit 0 asks for the state check, bit 1 spoils the
// check byte, bits 2-3 pick the device: 7, 9 or 8, which sent nothing) and the edit body.
// Each record is framed as an edit packet with a good CRC-16, received through the
// decompress request and, on a twin context, through the typed receive.
// Oracle: a reference receiver written from the packet's layout (varints, keep/cut/add on
// the base signature, the difference body against the base values, the rebuild) gives the
// answer or the refusal; after every record a heartbeat of every template either model
// ever held rebuilds what the model holds, so a refused edit changed no other template.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "compressor/decompose.h"
#include "fusion/state_check.h"
#include "fusion_model.h"
#include "requests/decompress_answer.h"
#include "velmarinthos_tavkin.h"
#include "wire/packet_header.h"
#include "wire/utf8.h"

namespace {

constexpr std::uint64_t kRequestCtx = 0x7ED1'0001;
constexpr std::uint64_t kTypedCtx = 0x7ED1'0002;
constexpr std::uint8_t kEdit = VM_DATA_EDIT;
constexpr std::uint8_t kFull = 63;
constexpr std::uint8_t kHeart = 127;
constexpr std::string_view kApplyFailed = R"({"error":"fusion_receive_apply_failed"})";

// The facts each device starts from: a moving one (its geohash in the signature), a
// talking one (its message), the worked example, one without readings (no values, an
// empty mask), one of 12 readings (a three-byte mask) and one of 65 (130 values, more than
// a difference body can name, so no edit of it applies); numbers up to 255.
struct BaseFact {
  std::uint32_t aid;
  std::uint8_t tid;
  std::string text;
};

std::string readings(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "r" + std::to_string(i) + ">0.c1:" + std::to_string(i % 7) + "|";
  return out;
}

const std::vector<BaseFact>& base_facts() {
  static const std::vector<BaseFact> facts = {
      {7, 24, "truck.1.AYvP5WgA|t>0.c1:yG|&u4pruydq|"},
      {7, 25, "pump.1.AYvP5WgA|p>0.b:12|@aGVsbG8gd29ybGQ|"},
      {7, 26, "node7.1.AYvP5WgA|t1>0.c1:yG|h>0.m/s2:q0U|d>0.1,km:-c|&hi|#czE|@eHl6"},
      {7, 27, "beacon.1.AYvP5WgA|"},
      {7, 28, "hub.1.AYvP5WgA|" + readings(12)},
      {7, 29, "wide.1.AYvP5WgA|" + readings(65)},
      {7, 255, "last.1.AYvP5WgA|x>0.c1:1|&s0|"},
      {9, 24, "other.0.AYvP5WgA|q>1.c1:Zz|&ezs42|"},
  };
  return facts;
}

struct Held {
  std::string sig;
  fuzz::Values values;
  bool diverged = false;
};
using Device = std::map<std::uint8_t, Held>;
using Model = std::map<std::uint32_t, Device>;

const Model& base_model() {
  static const Model model = [] {
    Model m;
    for (const BaseFact& f : base_facts()) {
      vm::DecomposedFact d;
      FUZZ_CHECK(vm::decompose(f.text, d));
      m[f.aid][f.tid] = Held{d.sig, fuzz::Values(d.vals.begin(), d.vals.end())};
    }
    return m;
  }();
  return model;
}

std::string frame(std::uint8_t cmd, std::uint32_t aid, std::uint8_t tid, std::uint64_t ts, std::string_view body,
                  std::uint8_t check) {
  fleetkit::RecordWriter w;
  w.u8(cmd).u8(1).u32(aid).u8(tid);
  for (int shift = 40; shift >= 0; shift -= 8) w.u8(static_cast<std::uint8_t>(ts >> shift));
  std::string p = w.bytes;
  p.append(body);
  p.push_back(static_cast<char>(check));
  const std::uint16_t crc = fuzz::crc16(p);
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

// The packet's timestamp as the 8-character text a fact carries (URL-safe Base64).
std::string ts_text(std::uint64_t ts) {
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (int shift = 42; shift >= 0; shift -= 6) out += kUrl[(ts >> shift) & 63];
  return out;
}

// The decompress answer of a fact rebuilt as `text` from `packet`.
std::string answer_of(std::string_view packet, const std::string& text) {
  const auto header = vm::parse_header(vm::as_bytes(packet));
  FUZZ_CHECK(header.has_value());
  std::string_view t = vm::is_valid_utf8(text) ? std::string_view(text) : std::string_view();
  if (const std::size_t semicolon = t.find(';'); semicolon != std::string_view::npos) t.remove_prefix(semicolon + 1);
  std::string out;
  if (!vm::append_decompress_answer_of_text(t, *header, out)) out = R"({"error":"invalid_json"})";
  return out;
}

// Unsigned LEB128 of at most 5 bytes, below 2^32.
std::optional<std::uint32_t> varint(std::string_view b, std::size_t& p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (p >= b.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(b[p++]);
    v += std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return v < (std::uint64_t{1} << 32) ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(v))
                                                           : std::nullopt;
  }
  return std::nullopt;
}

struct Edit {
  std::uint32_t keep, cut;
  std::string_view add;
};

enum class Outcome { applied, unknown_template, not_applicable, state_mismatch };

struct Expected {
  Outcome outcome;
  std::string text;  // applied: the rebuilt fact
};

// The reference receiver: what the edit of template `tid` of `aid` gives, and the model
// after it (every refusal forgets `tid` of a device that has templates).
Expected receive_edit(Model& model, std::uint32_t aid, std::uint8_t tid, std::string_view body,
                      std::optional<std::uint8_t> check, std::uint64_t ts) {
  const auto device = model.find(aid);
  if (device == model.end()) return {Outcome::unknown_template, {}};
  const auto refuse = [&](Outcome why) {
    device->second.erase(tid);
    return Expected{why, {}};
  };
  if (body.size() < 2) return refuse(Outcome::not_applicable);
  const auto base_tid = static_cast<std::uint8_t>(body[0]);
  const std::size_t k = static_cast<std::uint8_t>(body[1]);
  std::vector<Edit> edits;
  std::size_t p = 2;
  for (std::size_t i = 0; i < k; ++i) {
    const auto keep = varint(body, p);
    const auto cut = keep ? varint(body, p) : std::nullopt;
    const auto add = cut ? varint(body, p) : std::nullopt;
    if (!add || body.size() - p < *add) return refuse(Outcome::not_applicable);
    edits.push_back({*keep, *cut, body.substr(p, *add)});
    p += *add;
  }
  const auto base_it = device->second.find(base_tid);
  if (base_it == device->second.end()) return refuse(Outcome::unknown_template);
  Held& base = base_it->second;

  std::string sig;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    if (base.sig.size() - at < e.keep) return refuse(Outcome::not_applicable);
    sig += base.sig.substr(at, e.keep);
    at += e.keep;
    if (base.sig.size() - at < e.cut) return refuse(Outcome::not_applicable);
    at += e.cut;
    sig += e.add;
  }
  sig += base.sig.substr(at);
  fuzz::Values values = base.values;
  if (!fuzz::apply_difference(values, body.substr(p))) return refuse(Outcome::not_applicable);
  std::optional<std::string> text = fuzz::rebuild(sig, ts_text(ts), values);
  if (!text) return refuse(Outcome::not_applicable);
  if (check) {
    if (base.diverged) return refuse(Outcome::state_mismatch);
    const std::uint32_t digest = vm::template_state_digest(vm::signature_crc(sig), std::span<const std::string>(values));
    if (vm::fold_state_check(digest, ts) != *check) {
      base.diverged = true;
      return refuse(Outcome::state_mismatch);
    }
  }
  device->second[tid] = Held{std::move(sig), std::move(values)};
  return {Outcome::applied, std::move(*text)};
}

std::int32_t typed_outcome(Outcome o) {
  switch (o) {
    case Outcome::applied: return VM_RECEIVED;
    case Outcome::unknown_template: return VM_RECEIVE_UNKNOWN_TEMPLATE;
    case Outcome::not_applicable: return VM_RECEIVE_NOT_APPLICABLE;
    case Outcome::state_mismatch: return VM_RECEIVE_STATE_MISMATCH;
  }
  return -1;
}

struct Typed {
  std::int32_t outcome = -1;
  std::uint8_t command = 0;
  std::string fact;
};

Typed receive_typed(std::string_view packet, std::uint32_t flags) {
  Typed got;
  const auto collect = [](void* user, const vm_received_v1* r) {
    auto* t = static_cast<Typed*>(user);
    t->outcome = r->outcome;
    t->command = r->command;
    if (r->fact != nullptr) t->fact.assign(reinterpret_cast<const char*>(r->fact), r->fact_len);
  };
  FUZZ_CHECK(vm_receive_packet_v1(kTypedCtx, nullptr, 0, flags, fuzz::bytes_of(packet), packet.size(), collect, &got) ==
             1);
  return got;
}

std::string decompress(std::string_view packet, bool state_check) {
  const std::string request = "{\"ctx_id\":" + std::to_string(kRequestCtx) + ",\"packet_b64\":\"" +
                              fuzz::base64(packet) + "\"" + (state_check ? ",\"state_check\":true" : "") + "}";
  static std::string out(1 << 20, '\0');
  const std::int32_t n = vm_fusion_decompress_json_v1(fuzz::bytes_of(request), request.size(),
                                                      reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  FUZZ_CHECK(n > 0);
  return out.substr(0, static_cast<std::size_t>(n));
}

// A packet received on both roads: the request's answer is `expected`, and the typed
// receive's outcome `outcome` with that very answer as its fact.
void expect_both(std::string_view packet, bool state_check, const std::string& expected, std::int32_t outcome) {
  const std::string answer = decompress(packet, state_check);
  FUZZ_CHECK(answer == expected);
  const Typed typed = receive_typed(packet, state_check ? VM_RECEIVE_STATE_CHECK : 0);
  FUZZ_CHECK(typed.outcome == outcome);
  FUZZ_CHECK(typed.command == static_cast<std::uint8_t>(packet[0]));
  if (outcome == VM_RECEIVED) FUZZ_CHECK(typed.fact == answer);
}

// A heartbeat of every template either the model or the library may hold.
void expect_heartbeats(const Model& model, const std::set<std::pair<std::uint32_t, std::uint8_t>>& touched,
                       std::uint64_t ts) {
  for (const auto& [aid, tid] : touched) {
    const std::string packet = frame(kHeart, aid, tid, ts, "", 0);
    const auto device = model.find(aid);
    const Held* held = nullptr;
    if (device != model.end())
      if (const auto t = device->second.find(tid); t != device->second.end()) held = &t->second;
    if (held == nullptr) {
      expect_both(packet, false, std::string(kApplyFailed), VM_RECEIVE_UNKNOWN_TEMPLATE);
      continue;
    }
    const auto text = fuzz::rebuild(held->sig, ts_text(ts), held->values);
    FUZZ_CHECK(text.has_value());
    const std::string answer = answer_of(packet, *text);
    expect_both(packet, false, answer, answer.starts_with(R"({"error")") ? VM_RECEIVE_MALFORMED : VM_RECEIVED);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vm_context_drop_v1(kRequestCtx);
  vm_context_drop_v1(kTypedCtx);
  Model model = base_model();
  std::set<std::pair<std::uint32_t, std::uint8_t>> touched;
  for (const BaseFact& f : base_facts()) {
    const std::string packet = frame(kFull, f.aid, f.tid, 0x018BCFE56800, f.text, 0);
    const std::string answer = decompress(packet, false);
    FUZZ_CHECK(answer.starts_with(R"({"__packet_meta__")"));
    FUZZ_CHECK(receive_typed(packet, 0).fact == answer);
    touched.insert({f.aid, f.tid});
  }
  touched.insert({8, 24});

  std::uint64_t ts = 0x018BCFE56801;
  for (std::string_view record : fuzz::split_records(fuzz::text_of(data, size))) {
    if (record.size() < 2) continue;
    const auto tid = static_cast<std::uint8_t>(record[0]);
    const auto options = static_cast<std::uint8_t>(record[1]);
    static constexpr std::uint32_t kDevices[] = {7, 9, 8, 7};
    const std::uint32_t aid = kDevices[options >> 2 & 3];
    const bool state_check = options & 1;
    const std::string_view body = record.substr(2);
    ++ts;

    // The check the sender would write for the new template (any byte when there is none).
    std::uint8_t check = 0;
    if (const auto device = model.find(aid); device != model.end() && body.size() >= 2) {
      Model probe = model;
      std::optional<std::uint8_t> none;
      if (receive_edit(probe, aid, tid, body, none, ts).outcome == Outcome::applied) {
        const Held& learnt = probe[aid][tid];
        check = vm::fold_state_check(
            vm::template_state_digest(vm::signature_crc(learnt.sig), std::span<const std::string>(learnt.values)), ts);
      }
    }
    if (options & 2) check ^= 0x5A;
    const std::string packet = frame(kEdit, aid, tid, ts, body, check);

    const Expected expected =
        receive_edit(model, aid, tid, body, state_check ? std::optional<std::uint8_t>(check) : std::nullopt, ts);
    touched.insert({aid, tid});
    if (!body.empty()) touched.insert({aid, static_cast<std::uint8_t>(body[0])});
    switch (expected.outcome) {
      case Outcome::applied: {
        const std::string answer = answer_of(packet, expected.text);
        expect_both(packet, state_check, answer,
                    answer.starts_with(R"({"error")") ? VM_RECEIVE_MALFORMED : VM_RECEIVED);
        break;
      }
      case Outcome::state_mismatch: {
        const auto header = vm::parse_header(vm::as_bytes(packet));
        char meta[vm::kPacketMetaRoom];
        const char* end = vm::write_packet_meta(meta, *header);
        const std::string meta_text(static_cast<const char*>(meta), end);
        expect_both(packet, state_check, "{" + meta_text + R"(,"error":"state_mismatch"})",
                    VM_RECEIVE_STATE_MISMATCH);
        break;
      }
      default:
        expect_both(packet, state_check, std::string(kApplyFailed), typed_outcome(expected.outcome));
    }
    expect_heartbeats(model, touched, ts);
  }
  return 0;
}
