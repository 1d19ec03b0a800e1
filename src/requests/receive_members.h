// The typed receive for hosts that build their own objects: each packet's outcome with the
// fact's members (CompactFactMembers), no JSON written. Heartbeats and diffs come straight
// from the engine's direct reader where it vouches for them; full packets and the rest are
// read from their text. The members are those the JSON answer of receive_packet is written
// from, so both say the same. Thread-safe; the sink is called outside every lock and may
// receive again on its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "requests/compact_fact_json.h"
#include "requests/receive_packets.h"

namespace vm {

struct ReceivedMembers {
  ReceiveOutcome outcome = ReceiveOutcome::malformed;
  const HeaderInfo* header = nullptr;        // null when the header did not read
  const CompactFactMembers* fact = nullptr;  // outcome received: the fact; else null
};

// Called once per packet; everything it is given is valid only during the call.
class ReceivedMembersSink {
 public:
  virtual void received(const ReceivedMembers& packet) = 0;

 protected:
  ~ReceivedMembersSink() = default;
};

void receive_packet_members(std::uint64_t ctx_id, std::string_view packet,
                            std::optional<std::string_view> registry_root, ReceiveOptions options,
                            ReceivedMembersSink& sink);

// Each entry of `framed` in order, as receive_framed_packets reads them.
FramedReceipt receive_framed_members(std::uint64_t ctx_id, std::string_view framed,
                                     std::optional<std::string_view> registry_root, ReceiveOptions options,
                                     ReceivedMembersSink& sink, std::size_t max_entries);

}  // namespace vm
