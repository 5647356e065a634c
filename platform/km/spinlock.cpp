// Spin locks: the lock word holds the owner, so a thread taking a lock it already holds is
// caught (on Windows a silent hang). A waiter spins briefly, then parks in the scheduler, so
// many virtual processors on few real cores stay fast and a deadlock is reported, not spun on.

#include "km/spinlock.h"

#include <atomic>

#include "km/bugcheck.h"
#include "km/irql.h"
#include "kthread.h"

namespace {

// The word holds the owner's KTHREAD address, with this bit added once a waiter has parked;
// comparisons with the owner mask it off.
constexpr ULONG_PTR kParkedBit = 1;
constexpr int kSpinsBeforeParking = 200;

// Atomic view of the caller's lock word; the word itself stays a plain KSPIN_LOCK.
std::atomic_ref<ULONG_PTR> word(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

ULONG_PTR owner_bits(KTHREAD& thread) { return reinterpret_cast<ULONG_PTR>(&thread); }

// Tries to swap 0 for its own address. The first 200 failures just retry; after that each failure
// parks. The park predicate sets kParkedBit while the word is nonzero and sleeps only then; if the
// lock became free meanwhile, it returns false and the loop retries at once.
void acquire_at_dispatch(PKSPIN_LOCK lock, KTHREAD& self) {
  if (self.irql < DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_GREATER_OR_EQUAL, "spin lock taken at DPC level from below DISPATCH_LEVEL",
                 reinterpret_cast<ULONG_PTR>(lock), self.irql);
  }
  auto lock_word = word(lock);
  for (int spin = 0;; ++spin) {
    ULONG_PTR expected = 0;
    if (lock_word.compare_exchange_weak(expected, owner_bits(self))) break;
    // The caller already owns the lock, so it could never be released; bugcheck instead of
    // hanging.
    if ((expected & ~kParkedBit) == owner_bits(self)) {
      km::bugcheck(SPIN_LOCK_ALREADY_OWNED, "spin lock taken again by the thread that holds it",
                   reinterpret_cast<ULONG_PTR>(lock));
    }
    if (spin < kSpinsBeforeParking) continue;
    platform::scheduler().park(
        lock,
        [&] {
          // Still held: mark that somebody parked, so the release wakes us.
          ULONG_PTR value = lock_word.load();
          while (value != 0 && !lock_word.compare_exchange_weak(value, value | kParkedBit)) {
          }
          return value != 0;
        },
        "a spin lock");
  }
  ++self.spin_locks_held;
}

// Only the owner may release. exchange(0) clears the owner and the parked bit in one step, then
// wakes every parked waiter; all of them retry, and the losers park again.
void release_at_dispatch(PKSPIN_LOCK lock, KTHREAD& self) {
  auto lock_word = word(lock);
  ULONG_PTR value = lock_word.load();
  if ((value & ~kParkedBit) != owner_bits(self)) {
    km::bugcheck(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(lock));
  }
  --self.spin_locks_held;
  if (lock_word.exchange(0) & kParkedBit) platform::scheduler().unpark_all(lock);
}

void check_not_above_dispatch(KTHREAD& self, PKSPIN_LOCK lock) {
  if (self.irql > DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "spin lock taken above DISPATCH_LEVEL",
                 reinterpret_cast<ULONG_PTR>(lock), self.irql);
  }
}

}  // namespace

extern "C" {

// Zero means free.
VOID KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

VOID KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) { *old_irql = KeAcquireSpinLockRaiseToDpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  check_not_above_dispatch(self, lock);
  // Raises the IRQL before acquiring, so the lock is only ever held at DISPATCH_LEVEL;
  // KeReleaseSpinLock lowers it only after releasing.
  KIRQL old_irql = KfRaiseIrql(DISPATCH_LEVEL);
  acquire_at_dispatch(lock, self);
  return old_irql;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) {
  release_at_dispatch(lock, km::current_thread());
  KfLowerIrql(new_irql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  check_not_above_dispatch(self, lock);
  acquire_at_dispatch(lock, self);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { release_at_dispatch(lock, km::current_thread()); }

// A single strong compare-exchange. It returns FALSE without bugchecking even when the caller
// itself holds the lock.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  KTHREAD& self = km::current_thread();
  ULONG_PTR expected = 0;
  if (!word(lock).compare_exchange_strong(expected, owner_bits(self))) return FALSE;
  ++self.spin_locks_held;
  return TRUE;
}

// TRUE when the word is zero, that is, when the lock is free.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock) { return word(lock).load() == 0 ? TRUE : FALSE; }

// The handle only records the lock and the old IRQL; waiters take the same spin-then-park path as
// for a plain spin lock.
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  handle->OldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->Lock, handle->OldIrql);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->Lock = lock;
  KeAcquireSpinLockAtDpcLevel(lock);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLockFromDpcLevel(handle->Lock);
}

}  // extern "C"
