// The re-entrant locks: an owner and a depth in front of a kernel lock.
//
// Another thread reads the owner field without holding the lock, only to learn that it is not
// the owner; the owner itself is the only thread that ever finds its own pointer there, because
// it clears the field before it lets the lock go. So the field needs atomic accesses but no
// ordering beyond what the kernel lock gives.

#include "common/recursive_locks.h"

#include <atomic>

#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/status.h"

namespace {

PKTHREAD read_owner(PKTHREAD& owner) { return std::atomic_ref<PKTHREAD>(owner).load(std::memory_order_relaxed); }

void write_owner(PKTHREAD& owner, PKTHREAD thread) {
  std::atomic_ref<PKTHREAD>(owner).store(thread, std::memory_order_relaxed);
}

}  // namespace

VOID recursive_spinlock_acquire(RecursiveSpinLock* lock) {
  PKTHREAD self = KeGetCurrentThread();
  if (read_owner(lock->owner) == self) {
    ++lock->depth;
    return;
  }
  KIRQL previous;
  KeAcquireSpinLock(&lock->lock, &previous);
  lock->saved_irql = previous;
  write_owner(lock->owner, self);
  lock->depth = 1;
}

VOID recursive_spinlock_release(RecursiveSpinLock* lock) {
  if (lock->depth-- != 1) return;
  KIRQL restore = lock->saved_irql;  // read before another thread may overwrite it
  write_owner(lock->owner, nullptr);
  KeReleaseSpinLock(&lock->lock, restore);
}

VOID recursive_fastmutex_init(RecursiveFastMutex* lock) {
  lock->owner = nullptr;
  ExInitializeFastMutex(&lock->mutex);
  lock->depth = 0;
}

VOID recursive_fastmutex_acquire(RecursiveFastMutex* lock) {
  PKTHREAD self = KeGetCurrentThread();
  if (read_owner(lock->owner) == self) {
    ++lock->depth;
    return;
  }
  ExAcquireFastMutex(&lock->mutex);
  write_owner(lock->owner, self);
  lock->depth = 1;
}

VOID recursive_fastmutex_release(RecursiveFastMutex* lock) {
  if (lock->depth-- != 1) return;
  write_owner(lock->owner, nullptr);
  ExReleaseFastMutex(&lock->mutex);
}

VOID recursive_waitlock_init(RecursiveWaitLock* lock) {
  lock->count = 0;
  KeInitializeEvent(&lock->event, SynchronizationEvent, TRUE);
  lock->owner = nullptr;
}

NTSTATUS recursive_waitlock_acquire(RecursiveWaitLock* lock) {
#ifdef NP_CHECKED_BUILD
  // An uncontended acquire never waits, so only a check catches a caller that could not wait.
  const KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(lock), irql, 0, 0);
#endif
  while (!recursive_waitlock_try_acquire(lock)) {
    // A release sets the event after it has freed the count, so a waiter that finds the lock
    // taken again simply waits for the next release.
    KeWaitForSingleObject(&lock->event, Executive, KernelMode, FALSE, nullptr);
  }
  return STATUS_SUCCESS;
}

BOOLEAN recursive_waitlock_try_acquire(RecursiveWaitLock* lock) {
  PKTHREAD self = KeGetCurrentThread();
  std::atomic_ref<ULONG> count(lock->count);
  if (read_owner(lock->owner) == self) {
    count.fetch_add(1);
    return TRUE;
  }
  ULONG expected = 0;
  if (!count.compare_exchange_strong(expected, 1)) return FALSE;
  write_owner(lock->owner, self);
  return TRUE;
}

VOID recursive_waitlock_release(RecursiveWaitLock* lock) {
  std::atomic_ref<ULONG> count(lock->count);
  if (count.load() != 1) {
    count.fetch_sub(1);
    return;
  }
  write_owner(lock->owner, nullptr);
  count.store(0);
  KeSetEvent(&lock->event, IO_NO_INCREMENT, FALSE);
}
