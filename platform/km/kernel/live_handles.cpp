/*
 * Keeps the write side of the table of live handles, which runs under the owner's lock while
 * find() reads it from other threads with no lock. Insert and erase probe linearly from the hashed
 * home slot, wrapping modulo the slot count. Erase leaves a freed marker so that later searches
 * carry on past it. Every erase or clear advances the erasure count, which voids what each thread
 * remembered.
 */
#include "kernel/live_handles.h"

#include "km/bugcheck.h"

namespace km {

void LiveHandles::insert(const void* handle, uint64_t word) {
  const auto key = reinterpret_cast<uintptr_t>(handle);
  // Takes the first never-used or freed slot on the probe path, and stops the process only after
  // all 4096 slots were tried.
  for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    const uintptr_t slot = slots_[i].key.load(std::memory_order_relaxed);
    if (slot == kNever || slot == kFreed) {
      slots_[i].word.store(word, std::memory_order_relaxed);
      // The word is stored first and the key then released, so a reader that acquires this key
      // also sees its word.
      slots_[i].key.store(key, std::memory_order_release);
      return;
    }
  }
  bugcheck(MANUALLY_INITIATED_CRASH, full_);
}

void LiveHandles::erase(const void* handle) {
  const auto key = reinterpret_cast<uintptr_t>(handle);
  for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    const uintptr_t slot = slots_[i].key.load(std::memory_order_relaxed);
    if (slot == key) {
      slots_[i].key.store(kFreed, std::memory_order_release);
      count_erasure();
      return;
    }
    // A never-used slot on the path means the handle was never inserted, so nothing is counted.
    if (slot == kNever) return;
  }
}

void LiveHandles::clear() {
  // Freed markers are reset too, so searches end early again.
  for (Slot& slot : slots_) slot.key.store(kNever, std::memory_order_relaxed);
  count_erasure();
}

// After the slot's change: a thread that sees the new count searches, and finds the slot changed.
void LiveHandles::count_erasure() {
  // A plain load and store is enough here, because only the lock holder writes the count.
  erasures_.store(erasures_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

}  // namespace km
