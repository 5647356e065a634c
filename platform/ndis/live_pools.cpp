/*
 * An open-addressed table of pool addresses probed linearly from home_of's slot: insert takes the
 * first never-used or freed slot, erase leaves a freed marker, and clear makes every slot never
 * used again.
 */
#include "live_pools.h"

#include "km/bugcheck.h"

namespace km {

void LivePools::insert(const void* pool) {
  const auto key = reinterpret_cast<uintptr_t>(pool);
  for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    const uintptr_t slot = slots_[i].load(std::memory_order_relaxed);
    if (slot == kNever || slot == kFreed) {
      slots_[i].store(key, std::memory_order_release);
      return;
    }
  }
  bugcheck(MANUALLY_INITIATED_CRASH, "more live NDIS pools than the stand-in's table holds");
}

void LivePools::erase(const void* pool) {
  const auto key = reinterpret_cast<uintptr_t>(pool);
  for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
    const uintptr_t slot = slots_[i].load(std::memory_order_relaxed);
    if (slot == key) {
      // A freed marker rather than kNever, so a key placed past this slot stays reachable for
      // contains.
      slots_[i].store(kFreed, std::memory_order_release);
      return;
    }
    // A never-used slot means the key was never placed further along.
    if (slot == kNever) return;
  }
}

void LivePools::clear() {
  for (std::atomic<uintptr_t>& slot : slots_) slot.store(kNever, std::memory_order_relaxed);
}

}  // namespace km
