// Spin locks: the lock word holds the owner, so a thread taking a lock it already holds is
// caught (on Windows a silent hang). A waiter spins briefly, then parks in the scheduler, so
// many virtual processors on few real cores stay fast and a deadlock is reported, not spun on.
//
// Uncontended, an acquire and release at DISPATCH_LEVEL cost one atomic read-modify-write (raising
// and lowering add the processor's claim, one more): the release is a plain store, and parked
// waiters are found through a count per bucket of lock addresses, kept apart from the lock word
// (see asymmetric_fence.h for why a release then needs no full barrier). The helpers of the
// uncontended paths are inlined into every routine; what waits is out of line.

#include "km/spinlock.h"

#include <array>
#include <atomic>

#include "asymmetric_fence.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "processes/kthread.h"

namespace {

constexpr int kSpinsBeforeParking = 200;

// Waiters parked (or about to park) on the locks whose addresses fall in each bucket. A release
// that finds its bucket's count non-zero wakes its own lock's waiters; the count of a bucket
// shared with another lock only costs that release a visit to the scheduler.
constexpr size_t kParkingBuckets = 64;
std::array<std::atomic<int>, kParkingBuckets> parked_waiters{};

std::atomic<int>& parked_waiters_of(PKSPIN_LOCK lock) {
  return parked_waiters[reinterpret_cast<uintptr_t>(lock) / sizeof(KSPIN_LOCK) % kParkingBuckets];
}

std::atomic_ref<ULONG_PTR> word(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

ULONG_PTR owner_bits(KTHREAD& thread) { return reinterpret_cast<ULONG_PTR>(&thread); }

bool try_take(std::atomic_ref<ULONG_PTR> lock_word, ULONG_PTR& found, KTHREAD& self) {
  found = 0;
  return lock_word.compare_exchange_strong(found, owner_bits(self), std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

// Takes a lock that was found held: by this thread (a bug check), or by another one, which it
// waits for. Out of line, so that the uncontended acquire carries none of the parking's set-up.
[[gnu::noinline]] void acquire_held(PKSPIN_LOCK lock, KTHREAD& self, ULONG_PTR owner) {
  auto lock_word = word(lock);
  for (int spin = 0;; ++spin) {
    if (owner == owner_bits(self)) {
      km::bugcheck(SPIN_LOCK_ALREADY_OWNED, "spin lock taken again by the thread that holds it",
                   reinterpret_cast<ULONG_PTR>(lock));
    }
    if (spin >= kSpinsBeforeParking) {
      std::atomic<int>& waiters = parked_waiters_of(lock);
      waiters.fetch_add(1);
      km::heavy_fence();  // against release_at_dispatch's store and load
      platform::scheduler().park(
          lock, [&] { return lock_word.load() != 0; }, "a spin lock");
      waiters.fetch_sub(1);
    }
    if (try_take(lock_word, owner, self)) return;
  }
}

[[gnu::always_inline]] inline void acquire_at_dispatch(PKSPIN_LOCK lock, KTHREAD& self) {
  if (self.irql < DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_GREATER_OR_EQUAL, "spin lock taken at DPC level from below DISPATCH_LEVEL",
                 reinterpret_cast<ULONG_PTR>(lock), self.irql);
  }
  ULONG_PTR owner;
  if (!try_take(word(lock), owner, self)) acquire_held(lock, self, owner);
  ++self.spin_locks_held;
}

[[gnu::always_inline]] inline void release_at_dispatch(PKSPIN_LOCK lock, KTHREAD& self) {
  auto lock_word = word(lock);
  // Only this thread ever stores its own pointer there, so a relaxed read tells whether it holds
  // the lock.
  if (lock_word.load(std::memory_order_relaxed) != owner_bits(self)) {
    km::bugcheck(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(lock));
  }
  --self.spin_locks_held;
  km::store_before_loads(lock_word, ULONG_PTR{0});
  if (parked_waiters_of(lock).load() != 0) platform::scheduler().unpark_all(lock);
}

void check_not_above_dispatch(KTHREAD& self, PKSPIN_LOCK lock) {
  if (self.irql > DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "spin lock taken above DISPATCH_LEVEL", reinterpret_cast<ULONG_PTR>(lock),
                 self.irql);
  }
}

// The routines below share these rather than calling each other: a call between two exported
// routines of the library would go through its procedure linkage table.

KIRQL acquire_raising_to_dpc(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  check_not_above_dispatch(self, lock);
  KIRQL old_irql = km::raise_irql(self, DISPATCH_LEVEL);
  acquire_at_dispatch(lock, self);
  return old_irql;
}

void release_lowering(PKSPIN_LOCK lock, KIRQL new_irql) {
  KTHREAD& self = km::current_thread();
  release_at_dispatch(lock, self);
  km::lower_irql(self, new_irql);
}

void acquire_at_dpc_level(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  check_not_above_dispatch(self, lock);
  acquire_at_dispatch(lock, self);
}

}  // namespace

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) { *old_irql = acquire_raising_to_dpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) { return acquire_raising_to_dpc(lock); }

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) { release_lowering(lock, new_irql); }

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) { acquire_at_dpc_level(lock); }

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { release_at_dispatch(lock, km::current_thread()); }

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  ULONG_PTR owner;
  if (!try_take(word(lock), owner, self)) return FALSE;
  ++self.spin_locks_held;
  return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) { return word(lock).load() == 0 ? TRUE : FALSE; }

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  handle->OldIrql = acquire_raising_to_dpc(lock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) { release_lowering(handle->Lock, handle->OldIrql); }

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  acquire_at_dpc_level(lock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
  release_at_dispatch(handle->Lock, km::current_thread());
}

}  // extern "C"
