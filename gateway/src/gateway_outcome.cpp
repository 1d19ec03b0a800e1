// The gateway's reading of received packets; see gateway_outcome.h.
#include "gateway_outcome.h"

#include <fmt/format.h>

#include "json_text.h"
#include "velmarinthos_tavkin.h"

namespace tavkin {

std::string_view dead_reason_name(DeadReason reason) {
  switch (reason) {
    case DeadReason::unknown_template: return "unknown_template";
    case DeadReason::not_applicable: return "not_applicable";
    case DeadReason::state_mismatch: return "state_mismatch";
    case DeadReason::crc_mismatch: return "crc_mismatch";
    case DeadReason::malformed: return "malformed";
    case DeadReason::not_authenticated: return "not_authenticated";
  }
  // Reached only when `reason` holds a value outside the enumerators, such as one cast from an
  // integer; it then reads as malformed.
  return "malformed";
}

std::string_view dead_reason_text(DeadReason reason) {
  switch (reason) {
    case DeadReason::unknown_template: return "no values of this template here: the device must send a full packet";
    case DeadReason::not_applicable: return "template cannot take this packet";
    case DeadReason::state_mismatch: return "state check does not hold: the device must send a full packet";
    case DeadReason::crc_mismatch: return "CRC16 mismatch";
    case DeadReason::malformed: return "not a packet that reads";
    case DeadReason::not_authenticated:
      return "not authenticated: unsigned, a tag that does not verify under the device's key, or not newer than the "
             "device's newest packet";
  }
  // As in dead_reason_name: a value outside the enumerators gets the malformed text.
  return "not a packet that reads";
}

std::optional<DeadReason> dead_reason_of(std::int32_t outcome) {
  switch (outcome) {
    case VM_RECEIVED:
    // Both outcomes give nullopt, so the packet is not dead-lettered, whether it gave a fact or
    // was already applied.
    case VM_RECEIVE_ALREADY_APPLIED: return std::nullopt;
    case VM_RECEIVE_UNKNOWN_TEMPLATE: return DeadReason::unknown_template;
    case VM_RECEIVE_NOT_APPLICABLE: return DeadReason::not_applicable;
    case VM_RECEIVE_STATE_MISMATCH: return DeadReason::state_mismatch;
    case VM_RECEIVE_CRC_MISMATCH: return DeadReason::crc_mismatch;
    case VM_RECEIVE_NOT_AUTHENTICATED: return DeadReason::not_authenticated;
    // Any other code, VM_RECEIVE_* or not, is malformed, so a dead packet always gets one of the
    // six reasons.
    default: return DeadReason::malformed;
  }
}

std::string dedup_key(std::uint32_t aid, std::uint8_t tid, std::uint64_t timestamp_raw) {
  // fmt writes the uint8_t template id as a number: aid 305419896, tid 3 and timestamp 1000 give
  // "305419896:3:1000".
  return fmt::format("{}:{}:{}", aid, tid, timestamp_raw);
}

std::string fact_message(std::string_view answer, const FactOrigin& origin) {
  std::string out;
  // Room for the gateway's members, which go in front of the answer's.
  out.reserve(answer.size() + 128);
  out += "{\"device\":";
  out += std::to_string(origin.device);
  out += ",\"partition\":";
  out += std::to_string(origin.partition);
  out += ",\"gateway\":";
  append_json_string(out, origin.gateway);
  out += ",\"dedup_key\":";
  append_json_string(out, origin.dedup_key);
  out += origin.redelivered ? ",\"redelivered\":true" : ",\"redelivered\":false";
  // `answer` must start with '{'; an empty one makes substr throw std::out_of_range.
  const std::string_view members = answer.substr(1);  // after the answer's "{"
  // An empty answer "{}" leaves members "}", so no comma goes in and the fact ends after
  // "redelivered"; for {"x":1} the comma joins them as "redelivered":false,"x":1}.
  if (members != "}") out += ',';
  out += members;
  return out;
}

}  // namespace tavkin
