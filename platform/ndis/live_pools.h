// The handles of the live net buffer list and net buffer pools, for the routines that allocate
// from a pool or give a list back to it to check without a lock: a table of the pools' addresses
// that any thread reads, changed only under the NDIS register's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace km {

class LivePools {
 public:
  // Under the register's lock. More live pools at once than the table holds is a bug check (a
  // stand-in limit far beyond what drivers create).
  void insert(const void* pool);
  void erase(const void* pool);
  void clear();

  // Any thread, no lock.
  bool contains(const void* handle) const {
    const auto key = reinterpret_cast<uintptr_t>(handle);
    if (key <= kFreed) return false;
    for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
      const uintptr_t slot = slots_[i].load(std::memory_order_acquire);
      if (slot == key) return true;
      if (slot == kNever) return false;
    }
    return false;
  }

 private:
  static constexpr size_t kSlots = 4096;
  // A slot never used ends a search; one whose pool was freed does not, and takes the next pool.
  static constexpr uintptr_t kNever = 0;
  static constexpr uintptr_t kFreed = 1;

  // The top 12 bits of a multiplicative hash of the address.
  static size_t home_of(uintptr_t key) { return static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 52); }

  std::array<std::atomic<uintptr_t>, kSlots> slots_{};
};

}  // namespace km
