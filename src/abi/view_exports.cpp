// C exports of the typed view: packets received into vm_fact_view_v1 structs, one into the
// caller's view (texts copied into the calling thread's arena, which lives until its next
// vm_receive_view_v1), or many handed to a callback (views into the library's memory,
// valid during the call). Thread rules as for every receive: the engine serializes calls
// on a context; the per-thread memory here is never shared between threads.
#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "requests/receive_members.h"
#include "abi/receive_arguments.h"
#include "support/bytes.h"
#include "support/reentrant_scratch.h"
#include "support/scratch.h"
#include "velmarinthos_tavkin.h"

namespace {

using vm::CompactFactMembers;
using vm::CompactFactReading;

constexpr int kLibraryScale = 4;  // the library's values are ten-thousandths
static_assert(vm::kFactValueScale == 1e4);

// How texts reach the view: as they are (valid during a callback), or copied into an arena
// that outlives the call. A held text never has a NULL data pointer, even when empty.
class TextsAsTheyAre {
 public:
  vm_text_v1 operator()(std::string_view s) const noexcept { return {s.empty() ? "" : s.data(), s.size()}; }
};

class TextsCopied {
 public:
  // `arena` has room for every text of the fact, so it never moves while the view is made.
  explicit TextsCopied(std::string& arena) noexcept : arena_(arena) {}
  vm_text_v1 operator()(std::string_view s) const {
    const std::size_t at = arena_.size();
    arena_.append(s);
    return {s.empty() ? "" : arena_.data() + at, s.size()};
  }

 private:
  std::string& arena_;
};

std::size_t text_bytes(const CompactFactMembers& fact) noexcept {
  std::size_t n = 0;
  for (const auto* text : {&fact.id, &fact.s, &fact.geohash, &fact.url, &fact.msg})
    if (*text) n += (*text)->size();
  for (const CompactFactReading& r : fact.readings) n += r.id.size() + r.state.size() + r.unit.size();
  return n;
}

void fill_header(const vm::ReceivedMembers& packet, vm_fact_view_v1& view) noexcept {
  view = vm_fact_view_v1{};
  view.outcome = static_cast<int32_t>(packet.outcome);
  if (packet.header == nullptr) return;
  view.command = packet.header->base_cmd;
  view.cmd = packet.header->cmd;
  view.tid = packet.header->tid;
  view.source_aid = packet.header->source_aid;
  view.timestamp = packet.header->timestamp_raw;
}

// The fact's members into `view`, its readings into `readings` (which holds them all).
template <class Texts>
void fill_fact(const CompactFactMembers& fact, int precision, const Texts& text, vm_fact_view_v1& view,
               std::span<vm_reading_view_v1> readings) {
  const auto held = [&](const std::optional<std::string_view>& member) {
    return member ? text(*member) : vm_text_v1{nullptr, 0};
  };
  view.id = held(fact.id);
  view.s = held(fact.s);
  view.geohash = held(fact.geohash);
  view.url = held(fact.url);
  view.msg = held(fact.msg);
  view.has_t_raw = fact.t_raw ? 1 : 0;
  view.t_raw = fact.t_raw.value_or(0);
  const int32_t scale = precision < 0 ? kLibraryScale : precision;
  for (std::size_t i = 0; i < fact.readings.size(); ++i) {
    const CompactFactReading& r = fact.readings[i];
    readings[i] = {text(r.id), text(r.state), text(r.unit), r.code, scale, vm::reading_value_at(r, precision)};
  }
  view.reading_count = fact.readings.size();
  view.readings = fact.readings.empty() ? nullptr : readings.data();
}

// Views handed to a callback: texts as the engine holds them, readings in a scratch of the
// call's own (a callback that receives again on this thread gets another).
class CallbackViews final : public vm::ReceivedMembersSink {
 public:
  CallbackViews(vm_view_callback_v1 callback, void* user, int precision)
      : callback_(callback), user_(user), precision_(precision), release_(*readings_) {}

  void received(const vm::ReceivedMembers& packet) override {
    vm_fact_view_v1 view;
    fill_header(packet, view);
    if (packet.fact != nullptr) {
      if (readings_->size() < packet.fact->readings.size()) readings_->resize(packet.fact->readings.size());
      fill_fact(*packet.fact, precision_, TextsAsTheyAre{}, view, *readings_);
    }
    callback_(user_, &view);
  }

 private:
  vm_view_callback_v1 callback_;
  void* user_;
  int precision_;
  vm::ReentrantScratch<std::vector<vm_reading_view_v1>> readings_;
  vm::ScratchRelease<std::vector<vm_reading_view_v1>> release_;
};

// The memory a view of vm_receive_view_v1 keeps after the call: texts and the readings that
// did not fit the caller's array. Per thread, reused by its next call.
struct KeptView {
  std::string texts;
  std::vector<vm_reading_view_v1> readings;
};

class CallerView final : public vm::ReceivedMembersSink {
 public:
  CallerView(vm_fact_view_v1& view, std::span<vm_reading_view_v1> readings, int precision, KeptView& kept)
      : view_(view), caller_readings_(readings), precision_(precision), kept_(kept) {}

  void received(const vm::ReceivedMembers& packet) override {
    fill_header(packet, view_);
    if (packet.fact == nullptr) return;
    const CompactFactMembers& fact = *packet.fact;
    kept_.texts.reserve(text_bytes(fact));
    std::span<vm_reading_view_v1> readings = caller_readings_;
    if (fact.readings.size() > readings.size()) {
      kept_.readings.resize(fact.readings.size());
      readings = kept_.readings;
    }
    fill_fact(fact, precision_, TextsCopied(kept_.texts), view_, readings);
  }

 private:
  vm_fact_view_v1& view_;
  std::span<vm_reading_view_v1> caller_readings_;
  int precision_;
  KeptView& kept_;
};

KeptView& kept_view() noexcept {
  thread_local KeptView kept;
  // A rare huge fact is not kept alive on its thread once the next call begins.
  vm::release_if_grown(kept.texts, kept.readings);
  kept.texts.clear();
  return kept;
}

}  // namespace

extern "C" int32_t vm_receive_view_v1(uint64_t ctx_id, const uint8_t* root, size_t root_len, uint32_t flags,
                                      const uint8_t* packet, size_t packet_len, vm_fact_view_v1* view,
                                      vm_reading_view_v1* readings, size_t readings_cap) noexcept {
  std::optional<std::string_view> registry_root;
  if (view == nullptr || (packet == nullptr && packet_len != 0) || (readings == nullptr && readings_cap != 0) ||
      !vm::read_receive_root(root, root_len, registry_root))
    return 0;
  const vm::ReceiveOptions options = vm::receive_options_of(flags);
  CallerView sink(*view, {readings, readings_cap}, options.precision, kept_view());
  vm::receive_packet_members(ctx_id, packet_len == 0 ? std::string_view() : vm::as_text({packet, packet_len}),
                             registry_root, options, sink);
  return 1;
}

extern "C" int32_t vm_receive_views_v1(uint64_t ctx_id, const uint8_t* root, size_t root_len, uint32_t flags,
                                       const uint8_t* packets, size_t packets_len, vm_view_callback_v1 callback,
                                       void* user) noexcept {
  std::optional<std::string_view> registry_root;
  if (callback == nullptr || (packets == nullptr && packets_len != 0) || !vm::read_receive_root(root, root_len, registry_root))
    return 0;
  const vm::ReceiveOptions options = vm::receive_options_of(flags);
  CallbackViews sink(callback, user, options.precision);
  const vm::FramedReceipt receipt = vm::receive_framed_members(
      ctx_id, packets_len == 0 ? std::string_view() : vm::as_text({packets, packets_len}), registry_root, options,
      sink, INT32_MAX);
  return receipt.whole ? static_cast<int32_t>(receipt.entries) : -1;
}
