// C exports of the typed receive and of contexts: packets as bytes with an outcome per
// packet to a callback, the deferred save of a context, and its drop.
#include <climits>
#include <optional>
#include <string_view>

#include "abi/receive_arguments.h"
#include "support/bytes.h"
#include "contexts/context_cache.h"
#include "contexts/context_save.h"
#include "fusion/applied_packets.h"
#include "requests/receive_packets.h"
#include "velmarinthos_tavkin.h"

namespace {

using vm::ReceiveOutcome;

// Outcomes reach the callback as the enum's values cast to int, so these asserts keep the two
// numberings equal.
static_assert(static_cast<int>(ReceiveOutcome::received) == VM_RECEIVED);
static_assert(static_cast<int>(ReceiveOutcome::not_authenticated) == VM_RECEIVE_NOT_AUTHENTICATED);
static_assert(static_cast<int>(ReceiveOutcome::unknown_template) == VM_RECEIVE_UNKNOWN_TEMPLATE);
static_assert(static_cast<int>(ReceiveOutcome::not_applicable) == VM_RECEIVE_NOT_APPLICABLE);
static_assert(static_cast<int>(ReceiveOutcome::crc_mismatch) == VM_RECEIVE_CRC_MISMATCH);
static_assert(static_cast<int>(ReceiveOutcome::malformed) == VM_RECEIVE_MALFORMED);
static_assert(static_cast<int>(ReceiveOutcome::state_mismatch) == VM_RECEIVE_STATE_MISMATCH);
static_assert(static_cast<int>(ReceiveOutcome::already_applied) == VM_RECEIVE_ALREADY_APPLIED);
// The once-window the engine keeps must equal the one the header publishes.
static_assert(vm::kAppliedPacketWindow == VM_RECEIVE_ONCE_WINDOW);

// Adapts the engine's per-packet report to the C callback: each packet becomes a zero-initialized
// vm_received_v1 passed with the caller's `user` pointer.
class CallbackSink final : public vm::ReceivedPacketSink {
 public:
  CallbackSink(vm_receive_callback_v1 callback, void* user) : callback_(callback), user_(user) {}
  void received(const vm::ReceivedPacket& packet) override {
    vm_received_v1 r{};
    r.outcome = static_cast<int32_t>(packet.outcome);
    r.command = packet.command;
    r.tid = packet.tid;
    r.source_aid = packet.source_aid;
    r.timestamp = packet.timestamp;
    // The fact bytes are set only for a received packet; for every other outcome they stay null
    // with length 0.
    if (packet.outcome == ReceiveOutcome::received) {
      r.fact = reinterpret_cast<const uint8_t*>(packet.fact.data());
      r.fact_len = packet.fact.size();
    }
    callback_(user_, &r);
  }

 private:
  vm_receive_callback_v1 callback_;
  void* user_;
};

}  // namespace

extern "C" int32_t vm_receive_packet_v1(uint64_t ctx_id, const uint8_t* root, size_t root_len, uint32_t flags,
                                        const uint8_t* packet, size_t packet_len, vm_receive_callback_v1 callback,
                                        void* user) noexcept {
  std::optional<std::string_view> registry_root;
  // The engine is not called when there is no callback, when a null packet comes with a length, or
  // when a null root comes with a length; these calls return 0.
  if (callback == nullptr || (packet == nullptr && packet_len != 0) || !vm::read_receive_root(root, root_len, registry_root))
    return 0;
  CallbackSink sink(callback, user);
  // An empty packet is passed as an empty view, so a null pointer is never wrapped.
  vm::receive_packet(ctx_id, packet_len == 0 ? std::string_view() : vm::as_text({packet, packet_len}), registry_root,
                     vm::receive_options_of(flags), sink);
  // A return of 1 means only that the packet reached the engine; its outcome comes through the
  // callback.
  return 1;
}

extern "C" int32_t vm_receive_packets_v1(uint64_t ctx_id, const uint8_t* root, size_t root_len, uint32_t flags,
                                         const uint8_t* packets, size_t packets_len, vm_receive_callback_v1 callback,
                                         void* user) noexcept {
  std::optional<std::string_view> registry_root;
  if (callback == nullptr || (packets == nullptr && packets_len != 0) || !vm::read_receive_root(root, root_len, registry_root))
    return 0;
  CallbackSink sink(callback, user);
  const vm::FramedReceipt receipt = vm::receive_framed_packets(
      ctx_id, packets_len == 0 ? std::string_view() : vm::as_text({packets, packets_len}), registry_root,
      vm::receive_options_of(flags), sink, INT32_MAX);
  // Gives the entry count when the receipt is whole, else -1.
  return receipt.whole ? static_cast<int32_t>(receipt.entries) : -1;
}

extern "C" int32_t vm_context_save_v1(uint64_t ctx_id, const uint8_t* root, size_t root_len, uint32_t flags) noexcept {
  std::optional<std::string_view> registry_root;
  // Unlike the receive calls, a null root with a length does not fail here: the save goes ahead
  // with no registry root.
  if (!vm::read_receive_root(root, root_len, registry_root)) registry_root.reset();  // a root naming no directory
  const std::int64_t written = vm::save_context(ctx_id, registry_root, (flags & VM_SAVE_FSYNC) != 0);
  if (written < 0) return -1;
  // A negative result from save_context gives -1, and a large count is clamped. For example,
  // 3,000,000,000 returns 2147483647.
  return written > INT32_MAX ? INT32_MAX : static_cast<int32_t>(written);
}

// Returns 1 when drop_context reports success, else 0.
extern "C" int32_t vm_context_drop_v1(uint64_t ctx_id) noexcept { return vm::drop_context(ctx_id) ? 1 : 0; }
