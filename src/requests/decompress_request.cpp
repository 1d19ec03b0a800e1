/*
 * Handles the JSON decompress request. It reads a record with a context, a Base64 packet, an
 * optional registry root, a state check flag and a precision, then decodes the packet into a
 * per-thread scratch string and runs decompress_packet with a JsonAnswer sink. JsonAnswer turns
 * each engine callback into JSON text appended to the caller's string. Refusals get fixed error
 * objects. Checksum, state and authentication failures get an error object that carries the
 * header's fields, and facts get their answer. A malformed request or bad Base64 stops before the
 * engine is reached.
 */
#include "requests/decompress_request.h"

#include <cstdint>
#include <optional>

#include "json/object_builder.h"
#include "json/record.h"
#include "requests/compact_fact_json.h"
#include "requests/decompress_answer.h"
#include "requests/decompress_packet.h"
#include "support/fault.h"
#include "support/scratch.h"
#include "wire/base64.h"

namespace vm {
namespace {

// Fixed answers, appended verbatim; each is a complete JSON object.
constexpr std::string_view kInvalidJson = R"({"error":"invalid_json"})";
constexpr std::string_view kInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
constexpr std::string_view kPacketTooShort = R"({"error":"Packet too short"})";
constexpr std::string_view kIncompleteHeader = R"({"error":"Incomplete Binary Header"})";
constexpr std::string_view kUnknownCommand = R"({"error":"unknown_command"})";
constexpr std::string_view kReceiveApplyFailed = R"({"error":"fusion_receive_apply_failed"})";

// The string_view members view text held by the request or its reader, so a record must not
// outlive decompress_request.
struct FusionDecompressReq {
  std::uint64_t ctx_id = 0;
  std::string_view packet_b64;
  std::optional<std::string_view> registry_root;
  bool state_check = false;
  std::optional<std::uint32_t> precision;
};

// Only packet_b64 is required; the other keys keep the member defaults above when absent.
constexpr auto kFusionDecompressReq = json::Record(
    json::field("ctx_id", &FusionDecompressReq::ctx_id),
    json::required("packet_b64", &FusionDecompressReq::packet_b64),
    json::field("registry_root", &FusionDecompressReq::registry_root),
    json::field("state_check", &FusionDecompressReq::state_check),
    json::field("precision", &FusionDecompressReq::precision))
    .any_key_once();

// Nests the header's fields under "__packet_meta__". The thread_local builder is cleared on each
// call so its storage is reused without leftover members. It is a different builder from
// error_with_meta's, so building one inside the other does not clash.
void add_packet_meta(const HeaderInfo& h, json::ObjectBuilder& answer) {
  thread_local json::ObjectBuilder meta;
  meta.clear();
  meta.add_uint("base_cmd", h.base_cmd);
  meta.add_uint("cmd", h.cmd);
  meta.add_bool("crc16_ok", h.crc16_ok);
  meta.add_bool("secure", h.secure);
  meta.add_uint("source_aid", h.source_aid);
  meta.add_uint("tid", h.tid);
  meta.add_uint("timestamp_raw", h.timestamp_raw);
  answer.add_object("__packet_meta__", meta);
}

// The request's answers as JSON text appended to a string.
class JsonAnswer final : public PacketAnswerSink {
 public:
  JsonAnswer(std::string& out, int precision) : out_(out), precision_(precision) {}

  // state_mismatch and not_authenticated dereference `header`, so the engine must pass a non-null
  // header for those two refusals. unknown_template and not_applicable share one error text.
  void refused(PacketRefusal why, const HeaderInfo* header) override {
    switch (why) {
      case PacketRefusal::too_short: out_.append(kPacketTooShort); break;
      case PacketRefusal::incomplete_header: out_.append(kIncompleteHeader); break;
      case PacketRefusal::unknown_command: out_.append(kUnknownCommand); break;
      case PacketRefusal::unknown_template:
      case PacketRefusal::not_applicable: out_.append(kReceiveApplyFailed); break;
      // Answered with the header, like a checksum failure, so that the host can name the
      // device and template that need a full packet.
      case PacketRefusal::state_mismatch: error_with_meta(*header, "state_mismatch"); break;
      // The request never asks to apply packets once.
      case PacketRefusal::already_applied: VM_CHECK(false); break;
      // With the header, so that the host can name the device whose packet did not verify.
      case PacketRefusal::not_authenticated: error_with_meta(*header, "not_authenticated"); break;
    }
  }

  void crc_mismatch(const HeaderInfo& header) override { error_with_meta(header, "CRC16 mismatch"); }

  void fact(std::string_view text, const HeaderInfo& header) override {
    // Too many readings to answer within memory.
    if (!append_decompress_answer_of_text(text, header, out_, precision_)) out_.append(kInvalidJson);
  }

  // Returning true lets the engine hand over parsed members instead of fact text. json_target
  // gives it `out` and the precision, so it can write the answer in place.
  bool takes_members() const noexcept override { return true; }
  std::optional<JsonTarget> json_target() noexcept override { return JsonTarget{&out_, precision_}; }
  void fact_members(const CompactFactMembers& fact, const HeaderInfo& header) override {
    append_decompress_answer(fact, header, out_, precision_);
  }

 private:
  // The meta object is added before "error", so the header's fields come first in the written
  // object.
  void error_with_meta(const HeaderInfo& header, std::string_view error) {
    thread_local json::ObjectBuilder answer;
    answer.clear();
    add_packet_meta(header, answer);
    answer.add_string("error", error);
    answer.write(out_);
  }

  std::string& out_;
  int precision_;
};

}  // namespace

void decompress_request(std::string_view request, std::string& out) {
  json::Reader reader;
  const auto req = json::read_record(reader, request, kFusionDecompressReq);
  // A precision above kMaxPrecision is refused with the same answer as unreadable JSON.
  if (!req || (req->precision && *req->precision > kMaxPrecision)) {
    out.append(kInvalidJson);
    return;
  }
  thread_local std::string packet;
  const ScratchRelease release_packet(packet);
  // Cleared first so no bytes of an earlier request on this thread remain in front of the decoded
  // packet.
  packet.clear();
  // Uses the standard alphabet, unlike the URL-safe one direct_fact uses for header timestamps.
  if (!decode_base64(req->packet_b64, Base64::standard, packet)) {
    out.append(kInvalidPacketB64);
    return;
  }
  // An absent precision falls back to kLibraryPrecision.
  JsonAnswer answer(out, req->precision ? static_cast<int>(*req->precision) : kLibraryPrecision);
  ReceiveOptions options;
  // Only state_check is taken from the request; every other receive option keeps its default.
  options.state_check = req->state_check;
  decompress_packet(req->ctx_id, packet, req->registry_root, options, answer);
}

}  // namespace vm
