// The library's three re-entrant locks. The thread that holds one may take it again, which the
// containers rely on: a callback run under a container's lock may call back into the container.
// Every acquire needs its release; the lock is free for other threads only after the last one.
//
// Kernel mode:
// - RecursiveSpinLock: callers at or below DISPATCH_LEVEL; the holder runs at DISPATCH_LEVEL, and
//   the release that frees the lock restores the IRQL the first acquire found.
// - RecursiveFastMutex: callers at or below APC_LEVEL; the holder runs at APC_LEVEL.
// - RecursiveWaitLock: PASSIVE_LEVEL (its try-acquire up to DISPATCH_LEVEL); may be held across
//   blocking calls. Waiters are woken one at a time through a synchronization event.
#pragma once

#include "km/dispatcher.h"
#include "km/spinlock.h"
#include "km/thread.h"
#include "km/types.h"

// Initialised by zeroing all of it.
struct RecursiveSpinLock {
  PKTHREAD owner;  // null when free
  KSPIN_LOCK lock;
  ULONG depth;
  KIRQL saved_irql;  // what the first acquire raised from
};

// Initialised by recursive_fastmutex_init.
struct RecursiveFastMutex {
  PKTHREAD owner;  // null when free
  FAST_MUTEX mutex;
  ULONG depth;
};

// Initialised by recursive_waitlock_init: count 0, owner null, event signalled.
struct RecursiveWaitLock {
  ULONG count;   // 0 = free, n = held n times by its owner
  KEVENT event;  // synchronization event: a release wakes one waiter
  PKTHREAD owner;
};

VOID recursive_spinlock_acquire(RecursiveSpinLock* lock);
VOID recursive_spinlock_release(RecursiveSpinLock* lock);

VOID recursive_fastmutex_init(RecursiveFastMutex* lock);
VOID recursive_fastmutex_acquire(RecursiveFastMutex* lock);
VOID recursive_fastmutex_release(RecursiveFastMutex* lock);

VOID recursive_waitlock_init(RecursiveWaitLock* lock);
// Always 0: the wait is infinite and not alertable, so it cannot fail.
NTSTATUS recursive_waitlock_acquire(RecursiveWaitLock* lock);
// Takes the lock when it is free or the caller holds it already (TRUE); never waits, so it may be
// called at any IRQL up to DISPATCH_LEVEL, and leaves a lock another thread holds alone (FALSE).
BOOLEAN recursive_waitlock_try_acquire(RecursiveWaitLock* lock);
VOID recursive_waitlock_release(RecursiveWaitLock* lock);
