// Lock tables: a lock's four routines over storage its user provides, so that a container (an
// object-list class) chooses its kind of lock once and then locks through the table.
//
// Kernel mode; each routine runs where its lock may (see common/recursive_locks.h).
#pragma once

#include "km/types.h"

// The routines, in this order: initialise, clean up, acquire, release; each on the lock's storage.
struct LockTable {
  VOID (*initialize)(PVOID storage);
  VOID (*cleanup)(PVOID storage);
  VOID (*acquire)(PVOID storage);
  VOID (*release)(PVOID storage);
};

// A RecursiveSpinLock in the storage: initialised by zeroing, clean-up does nothing.
extern const LockTable g_RecursiveSpinLockTable;
// A RecursiveFastMutex in the storage: clean-up does nothing.
extern const LockTable g_RecursiveFastMutexTable;
// No lock at all: every routine does nothing, because the owner of the container locks it itself.
extern const LockTable g_NoLockTable;
