// The live handles of one kind (NDIS pools, injection handles), for the routines that take such a
// handle to check it without a lock: a table of the handles' addresses, each with a word of its
// own (what the routine needs to know of the handle besides that it is live), that any thread
// reads, changed only under its owner's lock. A routine that checks the same handle call after
// call (a driver's one pool, its injection handle) remembers the last one it found per thread, and
// finds it again without the search while no handle of the table has gone since.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace km {

class LiveHandles {
 public:
  // The last handle a thread found live in one table, with its word (one per table and thread:
  // a constinit thread_local of the checking routine's file).
  struct Remembered {
    uintptr_t key = 0;
    uint64_t word = 0;
    uint64_t erasures = ~uint64_t{0};  // the table's erasures when it was found; never at first
  };

  // `full`: the bug check's text when more handles are live at once than the table holds (a
  // stand-in limit far beyond what drivers create).
  explicit LiveHandles(const char* full) : full_(full) {}
  LiveHandles(const LiveHandles&) = delete;
  LiveHandles& operator=(const LiveHandles&) = delete;

  // Under the owner's lock.
  void insert(const void* handle, uint64_t word = 0);
  void erase(const void* handle);
  void clear();

  // Any thread, no lock.
  bool contains(const void* handle) const { return find(handle, nullptr); }
  // Whether the handle is live, with its word in *word (when not null).
  bool find(const void* handle, uint64_t* word) const {
    const auto key = reinterpret_cast<uintptr_t>(handle);
    if (key <= kFreed) return false;
    for (size_t i = home_of(key), probes = 0; probes < kSlots; i = (i + 1) % kSlots, ++probes) {
      const uintptr_t slot = slots_[i].key.load(std::memory_order_acquire);
      if (slot == key) {
        if (word != nullptr) *word = slots_[i].word.load(std::memory_order_relaxed);
        return true;
      }
      if (slot == kNever) return false;
    }
    return false;
  }
  // find() with the word in *word (not null), answered from `remembered` when it is the handle
  // and nothing was erased since, else searched and remembered. Erasures are counted before the
  // search, so a handle erased during it is not remembered as live past the erasure.
  bool find(const void* handle, uint64_t* word, Remembered& remembered) const {
    const auto key = reinterpret_cast<uintptr_t>(handle);
    const uint64_t erasures = erasures_.load(std::memory_order_acquire);
    if (key == remembered.key && erasures == remembered.erasures) [[likely]] {
      *word = remembered.word;
      return true;
    }
    if (!find(handle, word)) return false;
    remembered = {key, *word, erasures};
    return true;
  }

 private:
  static constexpr size_t kSlots = 4096;
  // A slot never used ends a search; one whose handle was freed does not, and takes the next one.
  static constexpr uintptr_t kNever = 0;
  static constexpr uintptr_t kFreed = 1;

  // The top 12 bits of a multiplicative hash of the address.
  static size_t home_of(uintptr_t key) { return static_cast<size_t>(((key >> 4) * 0x9E3779B97F4A7C15ull) >> 52); }

  void count_erasure();

  // The word is written before the key that publishes it.
  struct Slot {
    std::atomic<uintptr_t> key{kNever};
    std::atomic<uint64_t> word{0};
  };

  const char* full_;
  // Handles erased or cleared so far: a remembered handle stands while this has not moved. Only
  // the owner's lock holder writes it.
  std::atomic<uint64_t> erasures_{0};
  std::array<Slot, kSlots> slots_{};
};

}  // namespace km
