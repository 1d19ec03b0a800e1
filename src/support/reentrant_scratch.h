// A per-thread scratch object that stays correct under re-entry: a host's callback may call
// the library again on its thread while an outer call still hands out views into its
// scratch. The first user on a thread gets the thread's object, kept warm between calls; a
// nested user gets a fresh one of its own, freed when it ends.
#pragma once

#include <memory>

namespace vm {

template <class T>
class ReentrantScratch {
 public:
  ReentrantScratch() {
    Slot& slot = thread_slot();
    if (!slot.busy) {
      slot.busy = true;
      value_ = &slot.value;
    } else {
      owned_ = std::make_unique<T>();
      value_ = owned_.get();
    }
  }
  ReentrantScratch(const ReentrantScratch&) = delete;
  ReentrantScratch& operator=(const ReentrantScratch&) = delete;
  ~ReentrantScratch() {
    if (!owned_) thread_slot().busy = false;
  }

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  struct Slot {
    T value;
    bool busy = false;
  };
  static Slot& thread_slot() {
    thread_local Slot slot;
    return slot;
  }

  T* value_ = nullptr;
  std::unique_ptr<T> owned_;
};

}  // namespace vm
