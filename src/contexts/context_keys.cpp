#include "contexts/context_keys.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "auth/key_files.h"

namespace vm {
namespace {

struct KeyTable {
  std::mutex lock;
  std::unordered_map<std::uint64_t, std::shared_ptr<const KeyRing>> keys;
  std::atomic<bool> any{false};
};

KeyTable& table() {
  static KeyTable* const t = new KeyTable;  // never destroyed: requests may run during exit
  return *t;
}

constexpr std::uint64_t canonical(std::uint64_t ctx_id) noexcept { return ctx_id == 0 ? 1 : ctx_id; }

}  // namespace

void set_context_keys(std::uint64_t ctx_id, std::shared_ptr<const KeyRing> keys) {
  KeyTable& t = table();
  std::lock_guard lock(t.lock);
  if (keys && keys->holds_any()) {
    t.keys[canonical(ctx_id)] = std::move(keys);
  } else {
    t.keys.erase(canonical(ctx_id));
  }
  t.any.store(!t.keys.empty(), std::memory_order_release);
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

std::shared_ptr<const KeyRing> context_keys(std::uint64_t ctx_id) {
  KeyTable& t = table();
  if (!t.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(t.lock);
  const auto it = t.keys.find(canonical(ctx_id));
  return it == t.keys.end() ? nullptr : it->second;
}

}  // namespace vm
