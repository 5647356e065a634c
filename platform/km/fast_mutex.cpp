// Fast mutexes: a count and a synchronization event, raising to APC_LEVEL while held.

#include <atomic>

#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/spinlock.h"
#include "kthread.h"

namespace {

// Count is a plain LONG in the struct; atomic_ref gives atomic operations on it in place.
std::atomic_ref<LONG> count_of(PFAST_MUTEX mutex) { return std::atomic_ref<LONG>(mutex->Count); }

void acquire(PFAST_MUTEX mutex, KTHREAD& self) {
  if (mutex->Owner == &self) {
    km::bugcheck(THREAD_NOT_MUTEX_OWNER, "fast mutex taken again by the thread that holds it",
                 reinterpret_cast<ULONG_PTR>(mutex));
  }
  // Count 1 means free: fetch_sub returning 1 means this thread took it. Each contender drives it
  // lower, e.g. holder plus one waiter goes 1, 0, -1, and the waiter sleeps on the event.
  if (count_of(mutex).fetch_sub(1) != 1) {
    ++mutex->Contention;
    KeWaitForSingleObject(&mutex->Event, Executive, KernelMode, FALSE, nullptr);
  }
  mutex->Owner = &self;
}

void release(PFAST_MUTEX mutex, KTHREAD& self) {
  if (mutex->Owner != &self) {
    km::bugcheck(THREAD_NOT_MUTEX_OWNER, "fast mutex released by a thread that does not hold it",
                 reinterpret_cast<ULONG_PTR>(mutex));
  }
  mutex->Owner = nullptr;
  // A prior value below 0 means someone is waiting: -1 becomes 0 and the synchronization event
  // wakes exactly one waiter.
  if (count_of(mutex).fetch_add(1) != 0) KeSetEvent(&mutex->Event, 0, FALSE);
}

void check_irql_at_most(KIRQL limit, const char* what) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > limit) km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, what, irql);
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
  check_irql_at_most(APC_LEVEL, "ExAcquireFastMutex above APC_LEVEL");
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  acquire(mutex, km::current_thread());
  // Stored only once the mutex is held, since the field belongs to the current holder.
  mutex->OldIrql = old_irql;
}

VOID ExReleaseFastMutex(PFAST_MUTEX mutex) {
  // Read before release, after which the next holder may overwrite it.
  KIRQL old_irql = static_cast<KIRQL>(mutex->OldIrql);
  release(mutex, km::current_thread());
  KfLowerIrql(old_irql);
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX mutex) {
  check_irql_at_most(APC_LEVEL, "ExTryToAcquireFastMutex above APC_LEVEL");
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  LONG expected = 1;
  // Succeeds only when free; on failure the count is left untouched, so no waiter is registered.
  if (!count_of(mutex).compare_exchange_strong(expected, 0)) {
    KfLowerIrql(old_irql);
    return FALSE;
  }
  mutex->Owner = &km::current_thread();
  mutex->OldIrql = old_irql;
  return TRUE;
}

// The Unsafe forms neither raise IRQL nor record OldIrql; the caller must already be at a level
// that blocks APCs.
VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX mutex) {
  check_irql_at_most(APC_LEVEL, "ExAcquireFastMutexUnsafe above APC_LEVEL");
  acquire(mutex, km::current_thread());
}

VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX mutex) { release(mutex, km::current_thread()); }

}  // extern "C"
