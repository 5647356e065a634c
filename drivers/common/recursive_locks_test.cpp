/*
 * Exercises the three re-entrant locks on the kernel test fixture, checking their fields after
 * each step. A nested acquire only raises depth or count; only the last release clears the owner,
 * frees the kernel lock and, for the spin lock, restores the starting IRQL. Wait-lock contention
 * uses Contender system threads: start creates one, run_until_idle lets every thread run until it
 * blocks, and finish makes it release and waits for it to end. The tests call finish before their
 * locals go, since the thread points into them.
 */
#include "common/recursive_locks.h"

#include <atomic>

#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using RecursiveLocksTest = testing_support::KernelTest;

// Raises the IRQL for one scope only when a level above PASSIVE_LEVEL is asked for, and on exit
// lowers to the level it found. previous_ starts at PASSIVE_LEVEL, so a guard built at
// PASSIVE_LEVEL lowers back to it whatever the scope left raised.
class IrqlGuard {
 public:
  explicit IrqlGuard(KIRQL irql) {
    if (irql > PASSIVE_LEVEL) KeRaiseIrql(irql, &previous_);
  }
  ~IrqlGuard() {
    if (KeGetCurrentIrql() != previous_) KeLowerIrql(previous_);
  }

 private:
  KIRQL previous_ = PASSIVE_LEVEL;
};

// Only the first acquire takes the kernel spin lock: it lifts the IRQL to DISPATCH_LEVEL and
// stores the starting level in saved_irql. The nested acquire only bumps depth, so only the second
// release gives the level back.
TEST_F(RecursiveLocksTest, SpinLockIsFreeOnlyAfterTheSecondReleaseWhichRestoresTheIrql) {
  for (KIRQL start : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
    SCOPED_TRACE(static_cast<int>(start));
    IrqlGuard at(start);
    RecursiveSpinLock lock{};
    recursive_spinlock_acquire(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    recursive_spinlock_acquire(&lock);
    EXPECT_EQ(lock.depth, 2u);
    EXPECT_EQ(lock.owner, KeGetCurrentThread());
    EXPECT_EQ(lock.saved_irql, start) << "the nested acquire keeps the first one's level";

    recursive_spinlock_release(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "still held after the first release";
    EXPECT_EQ(lock.owner, KeGetCurrentThread());
    EXPECT_FALSE(KeTestSpinLock(&lock.lock)) << "the kernel lock is still taken";

    recursive_spinlock_release(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), start);
    EXPECT_EQ(lock.owner, nullptr);
    EXPECT_EQ(lock.depth, 0u);
    EXPECT_TRUE(KeTestSpinLock(&lock.lock));
  }
}

// Three acquires make depth 3 and hold the kernel fast mutex at APC_LEVEL; the checks read the
// mutex's Count, which is 1 when it is free.
TEST_F(RecursiveLocksTest, FastMutexIsFreeOnlyAfterTheLastRelease) {
  RecursiveFastMutex lock;
  recursive_fastmutex_init(&lock);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(lock.depth, 0u);
  for (int i = 0; i < 3; ++i) recursive_fastmutex_acquire(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  EXPECT_EQ(lock.depth, 3u);
  EXPECT_EQ(lock.owner, KeGetCurrentThread());
  recursive_fastmutex_release(&lock);
  recursive_fastmutex_release(&lock);
  EXPECT_EQ(lock.owner, KeGetCurrentThread());
  EXPECT_NE(lock.mutex.Count, 1) << "the kernel mutex is still taken";
  recursive_fastmutex_release(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(lock.mutex.Count, 1) << "the kernel mutex is free again";
}

// Nesting is kept in count and the IRQL is never touched. The event starts signalled, and these
// uncontended acquires never wait on it.
TEST_F(RecursiveLocksTest, WaitLockCountsNestedAcquires) {
  RecursiveWaitLock lock;
  recursive_waitlock_init(&lock);
  EXPECT_EQ(lock.count, 0u);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(KeReadStateEvent(&lock.event), 1) << "initialised signalled";
  EXPECT_EQ(recursive_waitlock_acquire(&lock), STATUS_SUCCESS);
  EXPECT_EQ(recursive_waitlock_acquire(&lock), STATUS_SUCCESS);
  EXPECT_EQ(lock.count, 2u);
  EXPECT_EQ(lock.owner, KeGetCurrentThread());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "a wait lock leaves the IRQL alone";
  recursive_waitlock_release(&lock);
  EXPECT_EQ(lock.count, 1u);
  EXPECT_EQ(lock.owner, KeGetCurrentThread());
  recursive_waitlock_release(&lock);
  EXPECT_EQ(lock.count, 0u);
  EXPECT_EQ(lock.owner, nullptr);
}

// A system thread that takes the wait lock (twice, nested) and holds it until told to let go.
struct Contender {
  RecursiveWaitLock* lock = nullptr;
  KEVENT let_go;
  // Written by the contender and read by the test thread, hence atomic; true only while the
  // contender holds both nested acquires.
  std::atomic<bool> holding{false};
  // The contender's own thread pointer, compared with the lock's owner field.
  std::atomic<PKTHREAD> thread{nullptr};
  // Referenced thread object, kept after ZwClose so that finish can wait for the thread to end.
  PVOID thread_object = nullptr;
};

// Two nested acquires leave count at 2 with this thread as owner; then it waits for let_go and
// makes both releases before it ends.
void contend(PVOID context) {
  auto& contender = *static_cast<Contender*>(context);
  contender.thread = KeGetCurrentThread();
  recursive_waitlock_acquire(contender.lock);
  recursive_waitlock_acquire(contender.lock);
  contender.holding = true;
  KeWaitForSingleObject(&contender.let_go, Executive, KernelMode, FALSE, nullptr);
  contender.holding = false;
  recursive_waitlock_release(contender.lock);
  recursive_waitlock_release(contender.lock);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void start(Contender& contender, RecursiveWaitLock& lock) {
  contender.lock = &lock;
  KeInitializeEvent(&contender.let_go, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, contend, &contender),
            STATUS_SUCCESS);
  // The thread object is referenced before the handle is closed, so finish can still wait on it.
  ASSERT_EQ(
      ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &contender.thread_object, nullptr),
      STATUS_SUCCESS);
  ZwClose(handle);
}

// The thread object is signalled when the thread ends, and by then contend has made both releases,
// so the lock is free for the checks that follow.
void finish(Contender& contender) {
  KeSetEvent(&contender.let_go, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(contender.thread_object, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(contender.thread_object);
}

// The contender blocks in its first acquire. One release leaves count 1 with this thread as owner,
// and only the second wakes the contender, which then owns the lock with count 2.
TEST_F(RecursiveLocksTest, WaitLockBlocksAnotherThreadUntilTheLastRelease) {
  RecursiveWaitLock lock;
  recursive_waitlock_init(&lock);
  recursive_waitlock_acquire(&lock);
  recursive_waitlock_acquire(&lock);
  Contender contender;
  start(contender, lock);
  run_until_idle();
  EXPECT_NE(contender.thread.load(), nullptr) << "the thread ran";
  EXPECT_FALSE(contender.holding) << "and waits for the lock";

  recursive_waitlock_release(&lock);
  run_until_idle();
  EXPECT_FALSE(contender.holding) << "one release of two leaves the lock held";
  EXPECT_EQ(lock.owner, KeGetCurrentThread());

  recursive_waitlock_release(&lock);
  run_until_idle();
  EXPECT_TRUE(contender.holding);
  EXPECT_EQ(lock.owner, contender.thread.load());
  EXPECT_EQ(lock.count, 2u);

  finish(contender);
  EXPECT_EQ(lock.count, 0u);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(recursive_waitlock_acquire(&lock), STATUS_SUCCESS) << "free for this thread again";
  recursive_waitlock_release(&lock);
}

// The lock's event is a synchronization event, so the one release that sets it wakes one waiter.
// The other finds the lock taken, waits again, and gets it on the winner's last release.
TEST_F(RecursiveLocksTest, WaitLockWakesWaitersOneAtATime) {
  RecursiveWaitLock lock;
  recursive_waitlock_init(&lock);
  recursive_waitlock_acquire(&lock);
  Contender first;
  Contender second;
  start(first, lock);
  start(second, lock);
  run_until_idle();
  EXPECT_FALSE(first.holding || second.holding);

  recursive_waitlock_release(&lock);
  run_until_idle();
  ASSERT_NE(first.holding.load(), second.holding.load()) << "exactly one waiter gets the lock";
  Contender& winner = first.holding ? first : second;
  Contender& loser = first.holding ? second : first;
  EXPECT_EQ(lock.owner, winner.thread.load());

  finish(winner);
  run_until_idle();
  EXPECT_TRUE(loser.holding) << "the next release wakes the other";
  EXPECT_EQ(lock.owner, loser.thread.load());
  finish(loser);
  EXPECT_EQ(lock.count, 0u);
}

// try_acquire never waits, so it also runs at DISPATCH_LEVEL. Against another thread's lock it
// returns FALSE and leaves count and owner as they were.
TEST_F(RecursiveLocksTest, WaitLockTryAcquireTakesAFreeOrOwnLockAndLeavesAnotherThreadsAlone) {
  for (KIRQL irql : {KIRQL{PASSIVE_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
    SCOPED_TRACE(static_cast<int>(irql));
    RecursiveWaitLock lock;
    recursive_waitlock_init(&lock);
    {
      IrqlGuard at(irql);
      EXPECT_TRUE(recursive_waitlock_try_acquire(&lock)) << "free";
      EXPECT_TRUE(recursive_waitlock_try_acquire(&lock)) << "held by the caller";
      EXPECT_EQ(lock.count, 2u);
      EXPECT_EQ(lock.owner, KeGetCurrentThread());
      recursive_waitlock_release(&lock);
      recursive_waitlock_release(&lock);
    }
    EXPECT_EQ(lock.count, 0u);

    Contender contender;
    start(contender, lock);
    run_until_idle();
    ASSERT_TRUE(contender.holding);
    {
      IrqlGuard at(irql);
      EXPECT_FALSE(recursive_waitlock_try_acquire(&lock)) << "held by another thread";
    }
    EXPECT_EQ(lock.count, 2u) << "left as it was";
    EXPECT_EQ(lock.owner, contender.thread.load());
    finish(contender);
    EXPECT_EQ(lock.count, 0u);
  }
}

// The IRQL check is compiled only under NP_CHECKED_BUILD and bug-checks with
// IRQL_NOT_LESS_OR_EQUAL, whose STOP text the death test matches. The threadsafe style runs the
// statement in a freshly started child process.
TEST_F(RecursiveLocksTest, WaitLockStopsTheSystemWhenTakenAtDispatchLevel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RecursiveWaitLock lock;
  recursive_waitlock_init(&lock);
  EXPECT_DEATH(
      {
        IrqlGuard at(DISPATCH_LEVEL);
        recursive_waitlock_acquire(&lock);
      },
      "STOP: 0x0000000A");
  // APC_LEVEL is below DISPATCH_LEVEL, so the same acquire passes the check.
  IrqlGuard at(APC_LEVEL);
  EXPECT_EQ(recursive_waitlock_acquire(&lock), STATUS_SUCCESS) << "below DISPATCH_LEVEL it may wait";
  recursive_waitlock_release(&lock);
}

}  // namespace
