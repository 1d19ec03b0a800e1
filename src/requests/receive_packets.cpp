/*
 * Implements the typed receive. TypedAnswer turns each engine callback into one ReceivedPacket for
 * the host's sink, and for a received fact it writes the JSON answer into a string and points the
 * packet's fact at it. FactBuffer picks that string: a per-thread scratch for the outermost call,
 * or a string of the call's own when a sink receives again during an outer call, so the outer
 * sink's text is not overwritten. Framed input is walked one entry at a time, each led by a 4-byte
 * big-endian length. The context and its keys are looked up once for the whole batch.
 */
#include "requests/receive_packets.h"

#include <string>

#include "contexts/context_cache.h"
#include "contexts/context_keys.h"
#include "requests/decompress_answer.h"
#include "support/scratch.h"

namespace vm {
namespace {

// Header fields are copied only when a header is given; otherwise they stay 0.
ReceivedPacket described(ReceiveOutcome outcome, const HeaderInfo* header) noexcept {
  ReceivedPacket packet;
  packet.outcome = outcome;
  if (header != nullptr) {
    packet.command = header->base_cmd;
    packet.tid = header->tid;
    packet.source_aid = header->source_aid;
    packet.timestamp = header->timestamp_raw;
  }
  return packet;
}

// The engine's answers as typed outcomes; facts are written as the decompress request
// writes them, into `json`.
class TypedAnswer final : public PacketAnswerSink {
 public:
  TypedAnswer(ReceivedPacketSink& sink, std::string& json, int precision)
      : sink_(sink), json_(json), precision_(precision) {}

  void refused(PacketRefusal why, const HeaderInfo* header) override {
    sink_.received(described(receive_outcome_of(why), header));
  }
  void crc_mismatch(const HeaderInfo& header) override {
    sink_.received(described(ReceiveOutcome::crc_mismatch, &header));
  }
  // The answer string is cleared first so the fact holds only this packet's answer.
  void fact(std::string_view text, const HeaderInfo& header) override {
    json_.clear();
    if (!append_decompress_answer_of_text(text, header, json_, precision_)) {
      sink_.received(described(ReceiveOutcome::malformed, &header));
      return;
    }
    answer(header);
  }
  bool takes_members() const noexcept override { return true; }
  // The engine writes the answer into json_ directly after this call, then reports it through
  // json_written, so the two must come in that order.
  std::optional<JsonTarget> json_target() noexcept override {
    json_.clear();
    return JsonTarget{&json_, precision_};
  }
  void json_written(const HeaderInfo& header) override { answer(header); }
  void fact_members(const CompactFactMembers& fact, const HeaderInfo& header) override {
    json_.clear();
    append_decompress_answer(fact, header, json_, precision_);
    answer(header);
  }

 private:
  // The packet's fact views json_ and is valid only until json_ is cleared for the next packet.
  void answer(const HeaderInfo& header) {
    ReceivedPacket packet = described(ReceiveOutcome::received, &header);
    packet.fact = json_;
    sink_.received(packet);
  }

  ReceivedPacketSink& sink_;
  std::string& json_;
  int precision_;
};

// The string a call writes its facts into: the thread's scratch, or, for a call made by a
// sink while an outer call's fact is still being read, one of its own.
class FactBuffer {
 public:
  // outermost_ is read before the flag is set, and only the outermost buffer resets it. An outer
  // receive takes the scratch, and a receive made from its sink sees the flag set and uses
  // nested_.
  FactBuffer() : outermost_(!in_use_), release_(scratch_) { in_use_ = true; }
  ~FactBuffer() {
    if (outermost_) in_use_ = false;
  }
  FactBuffer(const FactBuffer&) = delete;
  FactBuffer& operator=(const FactBuffer&) = delete;
  std::string& get() noexcept { return outermost_ ? scratch_ : nested_; }

 private:
  static thread_local std::string scratch_;
  static thread_local bool in_use_;
  bool outermost_;
  ScratchRelease<std::string> release_;
  std::string nested_;
};

thread_local std::string FactBuffer::scratch_;
thread_local bool FactBuffer::in_use_ = false;

// The caller must ensure at least four bytes: 00 00 01 02 gives 258.
std::size_t read_be32(std::string_view bytes) noexcept {
  std::size_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return n;
}

}  // namespace

ReceiveOutcome receive_outcome_of(PacketRefusal why) noexcept {
  switch (why) {
    case PacketRefusal::too_short:
    case PacketRefusal::incomplete_header:
    case PacketRefusal::unknown_command: return ReceiveOutcome::malformed;
    case PacketRefusal::unknown_template: return ReceiveOutcome::unknown_template;
    case PacketRefusal::not_applicable: return ReceiveOutcome::not_applicable;
    case PacketRefusal::state_mismatch: return ReceiveOutcome::state_mismatch;
    case PacketRefusal::already_applied: return ReceiveOutcome::already_applied;
    case PacketRefusal::not_authenticated: return ReceiveOutcome::not_authenticated;
  }
  // Reached only by a value outside the enum's named refusals.
  return ReceiveOutcome::malformed;
}

void receive_packet(std::uint64_t ctx_id, std::string_view packet, std::optional<std::string_view> registry_root,
                    ReceiveOptions options, ReceivedPacketSink& sink) {
  FactBuffer buffer;
  TypedAnswer answer(sink, buffer.get(), options.precision);
  decompress_packet(ctx_id, packet, registry_root, options, answer);
}

FramedReceipt decompress_framed_packets(std::uint64_t ctx_id, std::string_view framed,
                                        std::optional<std::string_view> registry_root, ReceiveOptions options,
                                        PacketAnswerSink& answer, std::size_t max_entries) {
  FramedReceipt receipt;
  // Empty input gives zero entries and a whole receipt without looking up the context.
  if (framed.empty()) return receipt;
  const FusionStatePtr state = context_state_for(ctx_id);
  // Keys given in the options are kept; otherwise they are looked up once for every entry.
  if (!options.keys) options.keys = context_keys(ctx_id);
  while (!framed.empty()) {
    // The size check comes first, so the subtraction cannot wrap. With 10 bytes left, a length of
    // 6 fits exactly, but a length of 7 breaks the framing. Reaching max_entries with bytes still
    // left also marks the receipt not whole.
    if (framed.size() < 4 || receipt.entries == max_entries || read_be32(framed) > framed.size() - 4) {
      receipt.whole = false;
      break;
    }
    const std::size_t length = read_be32(framed);
    decompress_packet(*state, framed.substr(4, length), registry_root, options, answer);
    ++receipt.entries;
    // Skips the length word and the entry's bytes together.
    framed.remove_prefix(4 + length);
  }
  return receipt;
}

FramedReceipt receive_framed_packets(std::uint64_t ctx_id, std::string_view framed,
                                     std::optional<std::string_view> registry_root, ReceiveOptions options,
                                     ReceivedPacketSink& sink, std::size_t max_entries) {
  // Like receive_packet, the buffer lives for the whole batch, and every entry's answer reuses it.
  FactBuffer buffer;
  TypedAnswer answer(sink, buffer.get(), options.precision);
  return decompress_framed_packets(ctx_id, framed, registry_root, options, answer, max_entries);
}

}  // namespace vm
