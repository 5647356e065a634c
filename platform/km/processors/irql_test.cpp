/*
 * Tests IRQL handling under the kernel fixture. They check that raising and lowering report and
 * restore the level, that a spin lock keeps DISPATCH_LEVEL while it is held, and that each misuse
 * in a table ends the process with a message naming it. Each Misuse row gives a name that becomes
 * the test's suffix, a lambda that commits the misuse, and a pattern that EXPECT_DEATH matches
 * against the dying output. The helper at_dispatch runs a body at DISPATCH_LEVEL. The helper
 * end_at_dispatch is a thread body that returns without lowering.
 */
#include "km/irql.h"

#include <functional>

#include "km/dispatcher.h"
#include "km/spinlock.h"
#include "km/status.h"
#include "km/thread.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using IrqlTest = testing_support::KernelTest;

// Each raise hands back the level it left, so the lowers undo them in reverse: DISPATCH_LEVEL to
// APC_LEVEL, then APC_LEVEL to PASSIVE_LEVEL.
TEST_F(IrqlTest, RaiseAndLowerRestoreTheLevel) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old_irql;
  KeRaiseIrql(APC_LEVEL, &old_irql);
  EXPECT_EQ(old_irql, PASSIVE_LEVEL);
  // Called at APC_LEVEL, so it returns APC_LEVEL rather than PASSIVE_LEVEL.
  KIRQL at_apc = KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(at_apc, APC_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(at_apc);
  KeLowerIrql(old_irql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old_irql;
  KeAcquireSpinLock(&lock, &old_irql);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // While the lock is held, both the test and the try-acquire report it as taken, even for the
  // thread that holds it.
  EXPECT_FALSE(KeTestSpinLock(&lock));
  EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
  KeReleaseSpinLock(&lock, old_irql);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Once the lock is released and the level restored, the lock reads as free again.
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

// Raises and never lowers, so a thread running this returns while still at DISPATCH_LEVEL.
void end_at_dispatch(PVOID) {
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
}

// Each misuse stops the process with a message that names it.
struct Misuse {
  const char* name;
  std::function<void()> act;
  // A pattern that the dying process's output must match.
  const char* message;
};

// Adds the parameter to the kernel fixture, so every misuse runs with the kernel started.
class IrqlMisuseDeathTest : public IrqlTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(IrqlMisuseDeathTest, StopsWithAClearMessage) {
  // The threadsafe style runs the dying statement in a newly executed copy of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().act(), GetParam().message);
}

// If the body ends the process, the lower after it never runs. That is the point for the misuse
// rows.
void at_dispatch(const std::function<void()>& body) {
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  body();
  KeLowerIrql(old_irql);
}

// The last argument names each instance after its row, so a failure shows which misuse it was, for
// example LowerToHigher.
INSTANTIATE_TEST_SUITE_P(Misuses, IrqlMisuseDeathTest,
                         ::testing::Values(Misuse{"LowerToHigher", [] { KeLowerIrql(DISPATCH_LEVEL); },
                                                  "KeLowerIrql to a higher IRQL"},
                                           Misuse{"RaiseToLower",
                                                  [] {
                                                    // Already at DISPATCH_LEVEL, so asking for APC_LEVEL
                                                    // is a raise to a lower level.
                                                    at_dispatch([] {
                                                      KIRQL old;
                                                      KeRaiseIrql(APC_LEVEL, &old);
                                                    });
                                                  },
                                                  "KeRaiseIrql to a lower IRQL"},
                                           Misuse{"TimedWaitAtDispatch",
                                                  [] {
                                                    at_dispatch([] {
                                                      KEVENT event;
                                                      KeInitializeEvent(&event, NotificationEvent, FALSE);
                                                      LARGE_INTEGER timeout;
                                                      // A negative value is a relative time in
                                                      // 100-nanosecond units, so -10000 is 1 ms. It is a
                                                      // non-zero wait, which is not allowed at
                                                      // DISPATCH_LEVEL.
                                                      timeout.QuadPart = -10000;
                                                      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                                                            &timeout);
                                                    });
                                                  },
                                                  "non-zero time-out at DISPATCH_LEVEL"},
                                           Misuse{"SpinLockTakenTwice",
                                                  [] {
                                                    KSPIN_LOCK lock;
                                                    KeInitializeSpinLock(&lock);
                                                    KIRQL a, b;
                                                    KeAcquireSpinLock(&lock, &a);
                                                    // The second acquire comes from the same thread
                                                    // while it still holds the lock.
                                                    KeAcquireSpinLock(&lock, &b);
                                                  },
                                                  "spin lock taken again by the thread that holds it"},
                                           Misuse{"SpinLockReleasedUnowned",
                                                  [] {
                                                    KSPIN_LOCK lock;
                                                    KeInitializeSpinLock(&lock);
                                                    // The lock was initialized but never acquired, so no
                                                    // thread holds it when it is released.
                                                    at_dispatch([&] { KeReleaseSpinLockFromDpcLevel(&lock); });
                                                  },
                                                  "released by a thread that does not hold it"},
                                           Misuse{"SpinLockAtDpcLevelFromPassive",
                                                  [] {
                                                    KSPIN_LOCK lock;
                                                    KeInitializeSpinLock(&lock);
                                                    // This variant expects its caller to be at
                                                    // DISPATCH_LEVEL already, but the test calls it at
                                                    // PASSIVE_LEVEL.
                                                    KeAcquireSpinLockAtDpcLevel(&lock);
                                                  },
                                                  "from below DISPATCH_LEVEL"},
                                           Misuse{"LowerWhileHoldingSpinLock",
                                                  [] {
                                                    KSPIN_LOCK lock;
                                                    KeInitializeSpinLock(&lock);
                                                    KIRQL old;
                                                    KeAcquireSpinLock(&lock, &old);
                                                    // Lowers to PASSIVE_LEVEL while still holding the
                                                    // lock instead of going through KeReleaseSpinLock.
                                                    KeLowerIrql(PASSIVE_LEVEL);
                                                  },
                                                  "while a spin lock is held"},
                                           Misuse{"ThreadEndsAtDispatch",
                                                  [] {
                                                    HANDLE handle;
                                                    PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                                         nullptr, end_at_dispatch, nullptr);
                                                    // The new thread runs only when the scheduler is
                                                    // driven. Running until idle takes it to its end,
                                                    // where the check fires.
                                                    platform::scheduler().run_until_idle();
                                                  },
                                                  "a thread ended above PASSIVE_LEVEL"},
                                           Misuse{"ThreadCreatedAtDispatch",
                                                  [] {
                                                    // The creation itself happens at DISPATCH_LEVEL, so
                                                    // the failure comes before the thread body ever
                                                    // runs.
                                                    at_dispatch([] {
                                                      HANDLE handle;
                                                      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                                           nullptr, end_at_dispatch, nullptr);
                                                    });
                                                  },
                                                  "PsCreateSystemThread above PASSIVE_LEVEL"},
                                           Misuse{"FastMutexTakenTwice",
                                                  [] {
                                                    FAST_MUTEX mutex;
                                                    ExInitializeFastMutex(&mutex);
                                                    ExAcquireFastMutex(&mutex);
                                                    // A second acquire by the thread that already owns
                                                    // the mutex.
                                                    ExAcquireFastMutex(&mutex);
                                                  },
                                                  "fast mutex taken again"},
                                           Misuse{"FastMutexAtDispatch",
                                                  [] {
                                                    FAST_MUTEX mutex;
                                                    ExInitializeFastMutex(&mutex);
                                                    // Fast mutexes may be acquired at most at APC_LEVEL,
                                                    // and this acquire is at DISPATCH_LEVEL.
                                                    at_dispatch([&] { ExAcquireFastMutex(&mutex); });
                                                  },
                                                  "ExAcquireFastMutex above APC_LEVEL"}),
                         [](const ::testing::TestParamInfo<Misuse>& param_info) { return param_info.param.name; });

}  // namespace
