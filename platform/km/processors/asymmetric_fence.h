// Store-then-load handshakes between a hot path and a rare one, as the locks' releases need them.
//
// A lock's release stores "free" and then looks whether anybody parked; a waiter about to park
// says so and then looks at the lock once more. Each side must see the other's store, or the
// waiter sleeps through the release: neither load may pass the store before it. Full barriers on
// both sides would cost every release a full barrier, as much again as taking the lock. Instead
// the rare side makes every running thread of the process pass a full barrier (Linux membarrier,
// private expedited), so the hot side needs only to keep the compiler from moving its load above
// its store. Where the system lacks membarrier, or a kernel is started without asymmetric fences
// (km::control::KernelConfig), the hot side's store is a sequentially consistent exchange and the
// loads of both sides are sequentially consistent: the plain C++ handshake.
#pragma once

#include <atomic>

namespace km {

#pragma GCC visibility push(hidden)

namespace detail {
// Fixed by start_kernel, while no thread is inside a handshake.
extern constinit std::atomic<bool> asymmetric_fences;
}  // namespace detail

// Asymmetric fences when `wanted` and the system offers them; symmetric ones otherwise.
void use_asymmetric_fences(bool wanted);

// The hot side: stores `value` into `target` (an std::atomic or std::atomic_ref) with release
// ordering at least, so that the caller's following sequentially consistent loads cannot be
// satisfied before the store is visible to a rare side that calls heavy_fence().
template <typename Atomic, typename Value>
inline void store_before_loads(Atomic&& target, Value value) {
  if (detail::asymmetric_fences.load(std::memory_order_relaxed)) {
    target.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    target.exchange(value, std::memory_order_seq_cst);
  }
}

// The rare side: between its own sequentially consistent store (or read-modify-write) and its
// sequentially consistent loads of what the hot side stores.
void heavy_fence();

#pragma GCC visibility pop

}  // namespace km
