/*
 * Tests of kernel waits and system threads run on the fixture's virtual clock: timed waits and
 * polls, event state changes, wait-any indices, and a create-wait-terminate handshake between the
 * test thread and a system thread. Handoff carries the two events and a run counter that the
 * thread routine updates; start_without_waiting presets its `go` event so the routine runs
 * straight through. Later tests use the control hooks: a start hook that delays new threads, a
 * routine-failure switch, stop_kernel reporting a thread left waiting, and a death test where
 * every thread waits forever.
 */
#include <atomic>

#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "km/time.h"
#include "processes/thread_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using platform::seconds;
using WaitTest = testing_support::KernelTest;

// The kernel reads a negative time-out as relative to now.
LARGE_INTEGER relative(platform::Time duration) {
  LARGE_INTEGER value;
  value.QuadPart = -duration;
  return value;
}

TEST_F(WaitTest, TimedWaitOfTheTestThreadMovesTheClock) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  ULONGLONG before = KeQueryInterruptTime();
  LARGE_INTEGER timeout = relative(seconds(46));
  // With no other thread to run, the test thread's timed wait advances the clock straight to its
  // deadline.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(seconds(46)));
  LARGE_INTEGER zero{};
  // A zero time-out polls: it times out at once and leaves the clock where it was.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(seconds(46))) << "a poll takes no time";
}

TEST_F(WaitTest, EventStates) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  // KeResetEvent and KeSetEvent both return the state before the call: 1, then 0.
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(WaitTest, WaitAnyReportsTheFirstSignalledIndex) {
  KEVENT events[3];
  for (KEVENT& event : events) KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  // Set in reverse order; the wait reports the lowest signalled index, not the first one set.
  KeSetEvent(&events[2], 0, FALSE);
  KeSetEvent(&events[1], 0, FALSE);
  PVOID objects[] = {&events[0], &events[1], &events[2]};
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_1);
  // Synchronization events reset when a wait takes them, so event 1 is gone and event 2 is next;
  // after that none is set and the timed wait fails.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_2);
  LARGE_INTEGER timeout = relative(seconds(1));
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr),
            STATUS_TIMEOUT);
}

struct Handoff {
  KEVENT go;
  KEVENT done;
  // Incremented by 1 per completed routine and by 100 if code after PsTerminateSystemThread ran,
  // so a final value of 1 shows it did not.
  std::atomic<int> runs{0};
};

void wait_then_signal(PVOID context) {
  auto& handoff = *static_cast<Handoff*>(context);
  EXPECT_TRUE(PsIsSystemThread(PsGetCurrentThread()));
  // 4 is the process id the system threads report here.
  EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
  KeWaitForSingleObject(&handoff.go, Executive, KernelMode, FALSE, nullptr);
  handoff.runs.fetch_add(1);
  KeSetEvent(&handoff.done, 0, FALSE);
  PsTerminateSystemThread(STATUS_SUCCESS);
  handoff.runs.fetch_add(100);  // never reached
}

TEST_F(WaitTest, SystemThreadHandshake) {
  Handoff handoff;
  KeInitializeEvent(&handoff.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&handoff.done, NotificationEvent, FALSE);
  HANDLE handle;
  CLIENT_ID id{};
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, wait_then_signal, &handoff),
            STATUS_SUCCESS);
  EXPECT_EQ(id.UniqueProcess, reinterpret_cast<HANDLE>(4));
  EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(PsGetThreadId(static_cast<PETHREAD>(thread)), id.UniqueThread);
  // The reference taken above keeps the thread object usable after its handle is closed; a second
  // close of the same handle fails.
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);

  LARGE_INTEGER zero{};
  // The thread is still waiting for `go`, so the thread object is not signalled and the poll times
  // out.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&handoff.go, 0, FALSE);
  // The thread object becomes signalled when the thread terminates.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&handoff.done), 1);
  EXPECT_EQ(handoff.runs.load(), 1);
  ObDereferenceObject(thread);
}

// A thread of wait_then_signal whose `go` is already set, so that it runs straight through.
HANDLE start_without_waiting(Handoff& handoff) {
  KeInitializeEvent(&handoff.go, SynchronizationEvent, TRUE);
  KeInitializeEvent(&handoff.done, NotificationEvent, FALSE);
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_then_signal, &handoff),
            STATUS_SUCCESS);
  return handle;
}

// The start hook runs on each new system thread before its routine: here it holds the thread for a
// second of virtual time, so its routine runs only once the clock gets there.
TEST_F(WaitTest, AStartHookHoldsANewSystemThreadBeforeItsRoutine) {
  // Runs on the new thread before its routine, delaying it one virtual second.
  km::control::set_system_thread_start_hook([] {
    LARGE_INTEGER delay = relative(seconds(1));
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  });
  Handoff handoff;
  const HANDLE handle = start_without_waiting(handoff);
  km::control::set_system_thread_start_hook(nullptr);
  // One time unit short of the second: the thread is still inside the hook.
  advance(seconds(1) - 1);
  EXPECT_EQ(handoff.runs.load(), 0) << "held by the hook";
  advance(1);
  // The last unit reaches the hook's deadline; run_until_idle then lets the routine run to its
  // end.
  run_until_idle();
  EXPECT_EQ(handoff.runs.load(), 1);
  km::testing_support::join_system_thread(handle);
}

// The failure switch of ObReferenceObjectByHandle makes it refuse a good handle until it is cleared.
TEST_F(WaitTest, AFailingObReferenceObjectByHandleRefusesAGoodHandle) {
  Handoff handoff;
  const HANDLE handle = start_without_waiting(handoff);
  ASSERT_TRUE(km::control::fail_routine("ObReferenceObjectByHandle", STATUS_ACCESS_DENIED));
  PVOID thread = &handoff;
  EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_ACCESS_DENIED);
  // The output is cleared on failure, even though it was preset to a non-null value.
  EXPECT_EQ(thread, nullptr);
  // Setting STATUS_SUCCESS clears the switch, so the handle works again for the join.
  ASSERT_TRUE(km::control::fail_routine("ObReferenceObjectByHandle", STATUS_SUCCESS));
  km::testing_support::join_system_thread(handle);
}

void wait_forever(PVOID context) { KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr); }

TEST_F(WaitTest, StopReportsThreadsLeftRunning) {
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_forever, &release),
            STATUS_SUCCESS);
  // Lets the thread reach its wait before the kernel is stopped.
  run_until_idle();
  auto problems = km::control::stop_kernel();
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("1 system thread(s) still running"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find("system thread"), std::string::npos) << problems[0];
  // Let the thread end so that the fixture's own stop is clean.
  km::control::start_kernel(kernel_config());
  KeSetEvent(&release, 0, FALSE);
  run_until_idle();
  ZwClose(handle);
}

using WaitDeathTest = WaitTest;

TEST_F(WaitDeathTest, DeadlockBetweenThreadsIsReported) {
  // The threadsafe style re-runs the test binary for the death statement, so system threads
  // started there are its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the test thread and the system thread wait without a deadline on an event nobody sets, so
  // the kernel reports a deadlock and exits; the pattern spans lines.
  EXPECT_DEATH(
      {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        HANDLE handle;
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wait_forever, &never);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
      },
      "deadlock(.|\n)*system thread [0-9a-f]+ .*waits in KeWaitForSingleObject");
}

}  // namespace
