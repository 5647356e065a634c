// The three lock tables over the recursive locks.

#include "common/lock_tables.h"

#include "common/recursive_locks.h"
#include "km/rtl.h"

namespace {

// The routine for steps that need no work: the clean-up of all three tables and every step of the
// no-lock table.
VOID do_nothing(PVOID) {}

// A zeroed recursive spin lock is a free one; only sizeof(RecursiveSpinLock) bytes of the storage
// are written.
VOID spinlock_initialize(PVOID storage) { RtlZeroMemory(storage, sizeof(RecursiveSpinLock)); }
VOID spinlock_acquire(PVOID storage) { recursive_spinlock_acquire(static_cast<RecursiveSpinLock*>(storage)); }
VOID spinlock_release(PVOID storage) { recursive_spinlock_release(static_cast<RecursiveSpinLock*>(storage)); }

VOID fastmutex_initialize(PVOID storage) { recursive_fastmutex_init(static_cast<RecursiveFastMutex*>(storage)); }
VOID fastmutex_acquire(PVOID storage) { recursive_fastmutex_acquire(static_cast<RecursiveFastMutex*>(storage)); }
VOID fastmutex_release(PVOID storage) { recursive_fastmutex_release(static_cast<RecursiveFastMutex*>(storage)); }

}  // namespace

// Positional order is initialize, cleanup, acquire, release, so only the second slot holds the
// clean-up.
const LockTable g_RecursiveSpinLockTable = {spinlock_initialize, do_nothing, spinlock_acquire, spinlock_release};
const LockTable g_RecursiveFastMutexTable = {fastmutex_initialize, do_nothing, fastmutex_acquire, fastmutex_release};
const LockTable g_NoLockTable = {do_nothing, do_nothing, do_nothing, do_nothing};
