#include "contexts/context_keys.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/key_files.h"

namespace vm {
namespace {

// A context's slot: the id is written once, after its first ring; later changes swap the ring.
struct Slot {
  std::atomic<std::uint64_t> ctx{0};  // 0: free (context 0 is stored as 1)
  std::atomic<const KeyRing*> ring{nullptr};
};

struct SlotTable {
  explicit SlotTable(std::size_t capacity) : mask(capacity - 1), slots(capacity) {}
  std::size_t mask;
  std::vector<Slot> slots;
  std::size_t used = 0;

  [[nodiscard]] std::size_t start(std::uint64_t ctx) const noexcept {
    return static_cast<std::size_t>((ctx * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
  }
};

struct KeyTable {
  std::mutex writers;                                 // one change at a time
  std::vector<std::unique_ptr<SlotTable>> kept;        // every table published, never freed before exit
  std::vector<std::shared_ptr<const KeyRing>> rings;   // every ring given, never freed before exit
  std::atomic<SlotTable*> current{nullptr};           // null: no context was ever given keys
};

KeyTable& table() {
  static KeyTable* const t = new KeyTable;  // never destroyed: requests may run during exit
  return *t;
}

constexpr std::uint64_t canonical(std::uint64_t ctx_id) noexcept { return ctx_id == 0 ? 1 : ctx_id; }

// The slot of `ctx` in `t`, or the free slot where it would go. Tables are never full.
template <class Table>
auto& probe(Table& t, std::uint64_t ctx) noexcept {
  for (std::size_t i = t.start(ctx);; i = (i + 1) & t.mask) {
    auto& slot = t.slots[i];
    const std::uint64_t held = slot.ctx.load(std::memory_order_acquire);
    if (held == ctx || held == 0) return slot;
  }
}

// A table twice the size of `old` (or a first one) holding its slots; called by a writer.
std::unique_ptr<SlotTable> grown(const SlotTable* old) {
  auto next = std::make_unique<SlotTable>(old == nullptr ? 16 : 2 * (old->mask + 1));
  if (old == nullptr) return next;
  for (const Slot& slot : old->slots) {
    const std::uint64_t ctx = slot.ctx.load(std::memory_order_relaxed);
    if (ctx == 0) continue;
    Slot& to = probe(*next, ctx);
    to.ring.store(slot.ring.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.ctx.store(ctx, std::memory_order_relaxed);
    ++next->used;
  }
  return next;
}

}  // namespace

void set_context_keys(std::uint64_t ctx_id, std::shared_ptr<const KeyRing> keys) {
  KeyTable& t = table();
  const std::uint64_t ctx = canonical(ctx_id);
  std::lock_guard lock(t.writers);
  SlotTable* current = t.current.load(std::memory_order_relaxed);
  if (!keys || !keys->holds_any()) {
    if (current == nullptr) return;
    Slot& slot = probe(*current, ctx);
    if (slot.ctx.load(std::memory_order_relaxed) == ctx) slot.ring.store(nullptr, std::memory_order_release);
    return;
  }
  if (current == nullptr || 2 * (current->used + 1) > current->slots.size()) {
    std::unique_ptr<SlotTable> next = grown(current);
    current = next.get();
    t.kept.push_back(std::move(next));
    // Published once it holds every slot of the old table, whose rings stay valid.
    t.current.store(current, std::memory_order_release);
  }
  Slot& slot = probe(*current, ctx);
  slot.ring.store(keys.get(), std::memory_order_release);
  if (slot.ctx.load(std::memory_order_relaxed) == 0) {
    slot.ctx.store(ctx, std::memory_order_release);  // after the ring: a reader that sees the id sees its ring
    ++current->used;
  }
  t.rings.push_back(std::move(keys));
}

bool load_context_keys(std::uint64_t ctx_id, std::string_view dir, std::string& error) {
  if (dir.empty()) {
    set_context_keys(ctx_id, nullptr);
    return true;
  }
  std::optional<KeyRing> keys = load_key_directory(std::string(dir), error);
  if (!keys) return false;
  if (!keys->holds_any()) {
    error = "the key directory holds no key file";
    return false;
  }
  set_context_keys(ctx_id, std::make_shared<const KeyRing>(std::move(*keys)));
  return true;
}

const KeyRing* context_keys(std::uint64_t ctx_id) noexcept {
  const SlotTable* current = table().current.load(std::memory_order_acquire);
  if (current == nullptr) return nullptr;
  const std::uint64_t ctx = canonical(ctx_id);
  const Slot& slot = probe(*current, ctx);
  // A free slot means no keys: its ring is not read, because a writer may be filling it for
  // another context right now (ring first, then id).
  if (slot.ctx.load(std::memory_order_acquire) != ctx) return nullptr;
  return slot.ring.load(std::memory_order_acquire);
}

}  // namespace vm
