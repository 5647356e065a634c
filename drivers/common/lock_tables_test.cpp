/*
 * Checks the three lock tables through their routine pointers alone, as a container would use
 * them. It checks that the same thread can take a lock twice and that only the second release lets
 * it go, and at what IRQL each kind is held. It also checks that initialisation writes only the
 * lock's bytes and that the two real locks keep other threads out. Storage is pre-filled with
 * 0xA5, so stale bytes or writes beyond the lock show.
 */
#include "common/lock_tables.h"

#include <cstring>

#include "common/recursive_locks.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using LockTablesTest = testing_support::KernelTest;

// Storage big enough for any of the locks, as a container provides it.
struct LockStorage {
  // Sized for the larger of the two locks, so one storage type serves every table.
  alignas(16) UCHAR bytes[sizeof(RecursiveFastMutex) > sizeof(RecursiveSpinLock) ? sizeof(RecursiveFastMutex)
                                                                                 : sizeof(RecursiveSpinLock)];
};

struct TableCase {
  const LockTable* table;
  // DISPATCH_LEVEL for the spin lock, APC_LEVEL for the fast mutex, unchanged for no lock.
  KIRQL held_irql;  // while the lock is held
  const char* name;
};

const TableCase kTables[] = {
    {&g_RecursiveSpinLockTable, DISPATCH_LEVEL, "recursive spin lock"},
    {&g_RecursiveFastMutexTable, APC_LEVEL, "recursive fast mutex"},
    {&g_NoLockTable, PASSIVE_LEVEL, "no lock"},
};

TEST_F(LockTablesTest, EachTableLocksReentrantlyThroughItsRoutines) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.name);
    LockStorage storage;
    std::memset(storage.bytes, 0xA5, sizeof storage.bytes);
    c.table->initialize(storage.bytes);
    c.table->acquire(storage.bytes);
    c.table->acquire(storage.bytes);
    EXPECT_EQ(KeGetCurrentIrql(), c.held_irql);
    c.table->release(storage.bytes);
    // The IRQL stays raised after the first release, showing that the inner release undoes only
    // the inner acquire.
    EXPECT_EQ(KeGetCurrentIrql(), c.held_irql) << "still held after the first release";
    c.table->release(storage.bytes);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    c.table->cleanup(storage.bytes);
  }
}

TEST_F(LockTablesTest, SpinLockTableInitialisesByZeroing) {
  LockStorage storage;
  std::memset(storage.bytes, 0xA5, sizeof storage.bytes);
  g_RecursiveSpinLockTable.initialize(storage.bytes);
  for (size_t i = 0; i < sizeof(RecursiveSpinLock); ++i) ASSERT_EQ(storage.bytes[i], 0) << "byte " << i;
  EXPECT_EQ(storage.bytes[sizeof(RecursiveSpinLock)], 0xA5) << "and touches nothing beyond the lock";
}

TEST_F(LockTablesTest, NoLockTableTouchesNothing) {
  LockStorage storage;
  std::memset(storage.bytes, 0xA5, sizeof storage.bytes);
  g_NoLockTable.initialize(storage.bytes);
  g_NoLockTable.acquire(storage.bytes);
  g_NoLockTable.release(storage.bytes);
  g_NoLockTable.cleanup(storage.bytes);
  for (UCHAR byte : storage.bytes) ASSERT_EQ(byte, 0xA5);
}

// Several threads add to a plain counter under the lock, taking it twice each time; the total
// shows that no two of them were ever inside at once.
struct Counting {
  const LockTable* table;
  LockStorage storage;
  ULONG counter = 0;
};

constexpr int kThreads = 4;
constexpr int kRounds = 500;

void count_under_lock(PVOID context) {
  auto& counting = *static_cast<Counting*>(context);
  for (int round = 0; round < kRounds; ++round) {
    counting.table->acquire(counting.storage.bytes);
    counting.table->acquire(counting.storage.bytes);
    // The read and the write are split, so two threads inside at once could both read the same
    // value and lose an increment. The total of 4 × 500 = 2000 holds only if none is lost.
    ULONG seen = counting.counter;
    counting.counter = seen + 1;
    counting.table->release(counting.storage.bytes);
    counting.table->release(counting.storage.bytes);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(LockTablesTest, LockingTablesExcludeOtherThreads) {
  for (const TableCase& c : kTables) {
    // The no-lock table excludes nobody, so here it could lose increments.
    if (c.table == &g_NoLockTable) continue;
    SCOPED_TRACE(c.name);
    Counting counting{c.table, {}, 0};
    c.table->initialize(counting.storage.bytes);
    PVOID threads[kThreads];
    for (PVOID& thread : threads) {
      HANDLE handle;
      ASSERT_EQ(
          PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, count_under_lock, &counting),
          STATUS_SUCCESS);
      // A referenced thread object is kept to wait on after the handle is closed.
      ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
                STATUS_SUCCESS);
      ZwClose(handle);
    }
    for (PVOID thread : threads) {
      // Every thread must have ended before the counter is read, or the total could still be
      // growing.
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
    }
    EXPECT_EQ(counting.counter, static_cast<ULONG>(kThreads * kRounds));
    c.table->cleanup(counting.storage.bytes);
  }
}

}  // namespace
