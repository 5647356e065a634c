// The pool's per-tag counts of allocations, frees and live bytes, kept by each thread for itself
// and summed when read: counting an allocation or a free is a few plain loads and stores, inline
// in the pool's routines, where a counter shared by every thread costs an atomic
// read-modify-write each time. Tags are numbered by the pool (0 to kTallySlots - 1).
//
// Each thread's counts lie in pages of 64 tags made on the thread's first count of one of them,
// reached through an initial-exec thread-local pointer (one load from the thread pointer). A
// thread's counts stay with the sums when it ends. The sums are read under one lock against
// threads starting and ending, not against the counting itself, so a sum taken while other
// threads allocate may be off by their calls in flight; with every counting thread stopped or
// joined it is exact.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace km::pool_tally {

// The pool's own: calls between its files stay direct.
#pragma GCC visibility push(hidden)

constexpr size_t kTallySlots = 4096;

namespace detail {

constexpr size_t kPageSlots = 64;
constexpr size_t kPages = kTallySlots / kPageSlots;

// One tag's counts. In a thread's own pages only that thread writes them, with a load and a store
// (no other writer to race with); in the shared counts of ended threads any thread adds to them.
struct Count {
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> frees{0};
  std::atomic<uint64_t> bytes{0};  // allocated less freed, modulo 2^64
};

struct Page {
  std::array<Count, kPageSlots> counts{};
};

struct ThreadCounts {
  ThreadCounts() = default;
  ThreadCounts(const ThreadCounts&) = delete;
  ThreadCounts& operator=(const ThreadCounts&) = delete;
  ~ThreadCounts();

  std::array<std::atomic<Page*>, kPages> pages{};
};

// The calling thread's counts: nullptr before its first count, and again once it has ended.
extern constinit thread_local ThreadCounts* own [[gnu::tls_model("initial-exec")]];

// The slot's count on the calling thread, registering the thread or making the page first; the
// shared count of ended threads once the thread has ended (`shared` set).
Count& first_count(size_t slot, bool* shared);

// Adds to a count only its thread writes. Release, so that a reader who sees a free also sees the
// allocation that came before it on whichever thread made it.
inline void add_own(std::atomic<uint64_t>& count, uint64_t value) {
  count.store(count.load(std::memory_order_relaxed) + value, std::memory_order_release);
}

// The counting of a thread without its count of the slot yet (first_count), apart from the
// inline counting so that this stays a few loads and stores.
void count_first(size_t slot, uint64_t allocations, uint64_t frees, uint64_t bytes);

}  // namespace detail

using OwnCount = detail::Count;

// The calling thread's count of the slot when it has one already (nearly always), else nullptr:
// for a caller that keeps its common path free of calls and leaves a thread's first count to
// count_allocation or count_free.
inline OwnCount* own_count(size_t slot) {
  if (detail::ThreadCounts* counts = detail::own) [[likely]] {
    if (detail::Page* page = counts->pages[slot / detail::kPageSlots].load(std::memory_order_relaxed)) [[likely]] {
      return &page->counts[slot % detail::kPageSlots];
    }
  }
  return nullptr;
}

inline void count_allocation(OwnCount& count, uint64_t bytes) {
  detail::add_own(count.bytes, bytes);
  detail::add_own(count.allocations, 1);
}

inline void count_free(OwnCount& count, uint64_t bytes) {
  detail::add_own(count.bytes, 0 - bytes);
  detail::add_own(count.frees, 1);
}

inline void count_allocation(size_t slot, uint64_t bytes) {
  if (OwnCount* count = own_count(slot)) [[likely]] {
    count_allocation(*count, bytes);
    return;
  }
  detail::count_first(slot, 1, 0, bytes);
}

inline void count_free(size_t slot, uint64_t bytes) {
  if (OwnCount* count = own_count(slot)) [[likely]] {
    count_free(*count, bytes);
    return;
  }
  detail::count_first(slot, 0, 1, 0 - bytes);
}

struct Sums {
  uint64_t allocations = 0;
  uint64_t frees = 0;
  uint64_t bytes = 0;  // of the blocks allocated and not freed
};

// The counts of every thread so far. Frees are read before allocations, so a block allocated and
// freed while the sums are taken counts as live rather than as freed before it was allocated.
Sums sums(size_t slot);

#pragma GCC visibility pop

}  // namespace km::pool_tally
