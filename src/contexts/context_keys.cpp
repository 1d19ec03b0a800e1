#include "contexts/context_keys.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "auth/key_files.h"

namespace vm {
namespace {

using Snapshot = std::unordered_map<std::uint64_t, std::shared_ptr<const KeyRing>>;

struct KeyTable {
  std::mutex writers;                     // one change at a time
  std::vector<std::unique_ptr<const Snapshot>> kept;  // every snapshot published, never freed before exit
  std::atomic<const Snapshot*> current{nullptr};  // null: no context has keys
};

KeyTable& table() {
  static KeyTable* const t = new KeyTable;  // never destroyed: requests may run during exit
  return *t;
}

constexpr std::uint64_t canonical(std::uint64_t ctx_id) noexcept { return ctx_id == 0 ? 1 : ctx_id; }

}  // namespace

void set_context_keys(std::uint64_t ctx_id, std::shared_ptr<const KeyRing> keys) {
  KeyTable& t = table();
  std::lock_guard lock(t.writers);
  const Snapshot* old = t.current.load(std::memory_order_relaxed);
  auto next = std::make_unique<Snapshot>(old != nullptr ? *old : Snapshot{});
  if (keys && keys->holds_any()) {
    (*next)[canonical(ctx_id)] = std::move(keys);
  } else {
    next->erase(canonical(ctx_id));
  }
  t.current.store(next->empty() ? nullptr : next.get(), std::memory_order_release);
  t.kept.push_back(std::move(next));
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
  const Snapshot* snapshot = table().current.load(std::memory_order_acquire);
  if (snapshot == nullptr) return nullptr;
  const auto it = snapshot->find(canonical(ctx_id));
  return it == snapshot->end() ? nullptr : it->second.get();
}

}  // namespace vm
