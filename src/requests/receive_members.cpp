#include "requests/receive_members.h"

#include "support/reentrant_scratch.h"
#include "support/scratch.h"

namespace vm {
namespace {

// The engine's answers as members: a full packet's text (or one the direct reader declined)
// is read into a scratch of the call's own while the sink looks at it.
class MembersAnswer final : public PacketAnswerSink {
 public:
  explicit MembersAnswer(ReceivedMembersSink& sink) : sink_(sink) {}

  void refused(PacketRefusal why, const HeaderInfo* header) override {
    sink_.received({receive_outcome_of(why), header, nullptr});
  }
  void crc_mismatch(const HeaderInfo& header) override {
    sink_.received({ReceiveOutcome::crc_mismatch, &header, nullptr});
  }
  void fact(std::string_view text, const HeaderInfo& header) override {
    const ReentrantScratch<CompactFactMembers> members;
    const ScratchRelease release(members->readings, members->url_text, members->msg_text, members->scratch);
    // A fact with too many readings to answer is malformed, as the JSON answer has it.
    if (!read_compact_fact(text, *members)) {
      sink_.received({ReceiveOutcome::malformed, &header, nullptr});
      return;
    }
    sink_.received({ReceiveOutcome::received, &header, &*members});
  }
  bool takes_members() const noexcept override { return true; }
  void fact_members(const CompactFactMembers& fact, const HeaderInfo& header) override {
    sink_.received({ReceiveOutcome::received, &header, &fact});
  }

 private:
  ReceivedMembersSink& sink_;
};

}  // namespace

void receive_packet_members(std::uint64_t ctx_id, std::string_view packet,
                            std::optional<std::string_view> registry_root, ReceiveOptions options,
                            ReceivedMembersSink& sink) {
  MembersAnswer answer(sink);
  decompress_packet(ctx_id, packet, registry_root, options, answer);
}

FramedReceipt receive_framed_members(std::uint64_t ctx_id, std::string_view framed,
                                     std::optional<std::string_view> registry_root, ReceiveOptions options,
                                     ReceivedMembersSink& sink, std::size_t max_entries) {
  MembersAnswer answer(sink);
  return decompress_framed_packets(ctx_id, framed, registry_root, options, answer, max_entries);
}

}  // namespace vm
