// Fast mutexes: a count and a synchronization event, raising to APC_LEVEL while held.
//
// The count hands the mutex over: taking it is an acquire, giving it back a release, and a
// waiter that blocks is handed it through the event. Other threads read the owner without
// holding the mutex, only to learn that it is not theirs (only the owner finds its own pointer
// there, and it clears the field before letting go), and waiters bump the contention count side
// by side; so both fields are atomic but need no ordering of their own. The saved IRQL is the
// holder's alone.

#include <atomic>

#include "km/bugcheck.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "processes/kthread.h"

namespace {

std::atomic_ref<LONG> count_of(PFAST_MUTEX mutex) { return std::atomic_ref<LONG>(mutex->Count); }

bool owned_by(PFAST_MUTEX mutex, const KTHREAD& thread) { return ReadPointerNoFence(&mutex->Owner) == &thread; }

void set_owner(PFAST_MUTEX mutex, KTHREAD* thread) { WritePointerNoFence(&mutex->Owner, thread); }

void acquire(PFAST_MUTEX mutex, KTHREAD& self) {
  if (owned_by(mutex, self)) {
    km::bugcheck(THREAD_NOT_MUTEX_OWNER, "fast mutex taken again by the thread that holds it",
                 reinterpret_cast<ULONG_PTR>(mutex));
  }
  if (count_of(mutex).fetch_sub(1, std::memory_order_acquire) != 1) {
    std::atomic_ref<ULONG>(mutex->Contention).fetch_add(1, std::memory_order_relaxed);
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  set_owner(mutex, &self);
}

void release(PFAST_MUTEX mutex, KTHREAD& self) {
  if (!owned_by(mutex, self)) {
    km::bugcheck(THREAD_NOT_MUTEX_OWNER, "fast mutex released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(mutex));
  }
  set_owner(mutex, nullptr);
  if (count_of(mutex).fetch_add(1, std::memory_order_release) != 0) {
    KeSetEvent(&mutex->Event, 0, FALSE);
  }
}

}  // namespace

extern "C" {

VOID ExInitializeFastMutex(PFAST_MUTEX mutex) {
  mutex->Count = 1;
  mutex->Owner = nullptr;
  mutex->Contention = 0;
  mutex->OldIrql = 0;
  KeInitializeEvent(&mutex->Event, SynchronizationEvent, FALSE);
}

VOID ExAcquireFastMutex(PFAST_MUTEX mutex) {
  km::require_irql_at_most(APC_LEVEL, "ExAcquireFastMutex above APC_LEVEL");
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  acquire(mutex, km::current_thread());
  mutex->OldIrql = old_irql;
}

VOID ExReleaseFastMutex(PFAST_MUTEX mutex) {
  KIRQL old_irql = static_cast<KIRQL>(mutex->OldIrql);
  release(mutex, km::current_thread());
  KfLowerIrql(old_irql);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  km::require_irql_at_most(APC_LEVEL, "ExTryToAcquireFastMutex above APC_LEVEL");
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  LONG expected = 1;
  if (!count_of(mutex).compare_exchange_strong(expected, 0, std::memory_order_acquire)) {
    KfLowerIrql(old_irql);
    return FALSE;
  }
  set_owner(mutex, &km::current_thread());
  mutex->OldIrql = old_irql;
  return TRUE;
}

VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex) {
  km::require_irql_at_most(APC_LEVEL, "ExAcquireFastMutexUnsafe above APC_LEVEL");
  acquire(mutex, km::current_thread());
}

VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex) { release(mutex, km::current_thread()); }

}  // extern "C"
