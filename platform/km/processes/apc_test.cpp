// Kernel APCs: run at APC_LEVEL in the thread they target once it passes through the kernel below
// APC_LEVEL, run down when it exits first, refused once it exits; and the alertable wait of a
// terminating thread.
#include "km/apc.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kernel/zw_test_support.h"
#include "km/control/process.h"
#include "km/control/system.h"
#include "km/critical_region.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/pool.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "km/time.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "thread_test_support.h"

namespace {

// What a driver declares for the two routines it looks up by name.
enum KAPC_ENVIRONMENT { OriginalApcEnvironment, AttachedApcEnvironment, CurrentApcEnvironment, InsertApcEnvironment };
using KernelRoutine = VOID (*)(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*);
using RundownRoutine = VOID (*)(PKAPC);
using InitializeApcRoutine = VOID (*)(PKAPC, PKTHREAD, KAPC_ENVIRONMENT, KernelRoutine, RundownRoutine,
                                      PKNORMAL_ROUTINE, KPROCESSOR_MODE, PVOID);
using InsertQueueApcRoutine = BOOLEAN (*)(PKAPC, PVOID, PVOID, KPRIORITY);

// Builds a counted string over the view and asks the kernel's table of routines that drivers find
// by name; the result is null when the name is not registered or has been taken away with
// km::control::set_system_routine.
void* routine_named(std::u16string_view name) {
  UNICODE_STRING text = km::testing_support::counted(name);
  return MmGetSystemRoutineAddress(&text);
}

// An APC with what its routines saw; the KAPC comes first, so the routines find the record from it.
struct RecordedApc {
  // record_of turns the PKAPC that the routines receive back into the whole record with a plain
  // cast, so this member must stay at offset zero or every routine would write into the wrong
  // memory.
  KAPC apc;
  // The counters are atomic because the routines may run on another thread while the test reads
  // them.
  std::atomic<int> kernel_runs{0};
  std::atomic<int> rundowns{0};
  std::atomic<int> normal_runs{0};
  // 0xFF is only a value that no routine has stored yet, so a test can tell that a routine never
  // ran.
  std::atomic<KIRQL> kernel_irql{0xFF};
  std::atomic<KIRQL> normal_irql{0xFF};
  std::atomic<PKTHREAD> kernel_thread{nullptr};
  std::atomic<PVOID> argument1{nullptr};
  std::atomic<PVOID> argument2{nullptr};
  std::atomic<PVOID> normal_context{nullptr};
  // Read by recorded_kernel; when true, the kernel routine hands back recorded_normal with this
  // record as its context, so a normal routine runs after it.
  bool leaves_normal_routine = false;
};

RecordedApc& record_of(PKAPC apc) { return *reinterpret_cast<RecordedApc*>(apc); }

// The context is the record itself. recorded_kernel sets it, or the APC is initialized with it as
// its normal context, so the test can check it arrived unchanged.
VOID recorded_normal(PVOID context, PVOID, PVOID) {
  RecordedApc& record = *static_cast<RecordedApc*>(context);
  record.normal_irql = KeGetCurrentIrql();
  record.normal_context = context;
  ++record.normal_runs;
}

// Stores what it sees before the increment, so any reader that observes kernel_runs go up also
// sees the IRQL, the thread and the arguments already stored.
VOID recorded_kernel(PKAPC apc, PKNORMAL_ROUTINE* normal, PVOID* context, PVOID* argument1, PVOID* argument2) {
  RecordedApc& record = record_of(apc);
  record.kernel_irql = KeGetCurrentIrql();
  record.kernel_thread = KeGetCurrentThread();
  record.argument1 = *argument1;
  record.argument2 = *argument2;
  // When false, the normal routine and context are left as the APC was initialized: none for
  // initialize(), or recorded_normal for the normal APC of the region test.
  if (record.leaves_normal_routine) {
    *normal = &recorded_normal;
    *context = &record;
  }
  ++record.kernel_runs;
}

// Counts the rundown, which replaces the kernel routine when a queued APC is discarded without
// being delivered.
VOID recorded_rundown(PKAPC apc) { ++record_of(apc).rundowns; }

// Shared by every test, so a test using it resets it first.
std::atomic<int> pool_apc_kernel_runs{0};
// A pool-allocated APC frees its own KAPC when its kernel routine runs. When it is run down
// without a rundown routine, the kernel frees it instead, and this counter stays at zero.
VOID count_pool_apc(PKAPC apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
  ++pool_apc_kernel_runs;
  ExFreePool(apc);
}

// Turns an integer into the pointer-sized system arguments, so a test can compare what arrived
// with what it passed.
PVOID tag(uintptr_t value) { return reinterpret_cast<PVOID>(value); }

// A negative interval is relative, in 100 ns units: relative_seconds(10) gives -100'000'000.
LARGE_INTEGER relative_seconds(LONGLONG seconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -seconds * 10'000'000;
  return interval;
}

class ApcTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Looked up by name as a driver would. The ASSERTs end the test in SetUp if either routine is
    // missing.
    initialize_ = reinterpret_cast<InitializeApcRoutine>(routine_named(u"KeInitializeApc"));
    insert_ = reinterpret_cast<InsertQueueApcRoutine>(routine_named(u"KeInsertQueueApc"));
    ASSERT_NE(initialize_, nullptr);
    ASSERT_NE(insert_, nullptr);
  }

  // A kernel-mode APC with no normal routine, in the original environment, whose kernel routine is
  // recorded_kernel.
  void initialize(RecordedApc& record, PKTHREAD thread, RundownRoutine rundown = &recorded_rundown) const {
    initialize_(&record.apc, thread, OriginalApcEnvironment, &recorded_kernel, rundown, nullptr, KernelMode, nullptr);
  }
  // Arguments default to 1 and 2, with a priority increment of 0.
  BOOLEAN insert(RecordedApc& record, uintptr_t argument1 = 1, uintptr_t argument2 = 2) const {
    return insert_(&record.apc, tag(argument1), tag(argument2), 0);
  }

  InitializeApcRoutine initialize_ = nullptr;
  InsertQueueApcRoutine insert_ = nullptr;
};

// Removing a name makes the lookup fail. Resetting restores it, which is checked for
// KeInitializeApc only.
TEST_F(ApcTest, TheRoutinesAreFoundByNameAndCanBeTakenAway) {
  km::control::set_system_routine("KeInitializeApc", nullptr);
  km::control::set_system_routine("KeInsertQueueApc", nullptr);
  EXPECT_EQ(routine_named(u"KeInitializeApc"), nullptr);
  EXPECT_EQ(routine_named(u"KeInsertQueueApc"), nullptr);
  km::control::reset_system_routines();
  EXPECT_NE(routine_named(u"KeInitializeApc"), nullptr);
}

TEST_F(ApcTest, InitializationFillsTheRecord) {
  RecordedApc record;
  // Initialization alone queues nothing, so Inserted stays FALSE until KeInsertQueueApc succeeds.
  initialize(record, KeGetCurrentThread());
  EXPECT_EQ(record.apc.Type, 18);
  EXPECT_EQ(record.apc.Size, sizeof(KAPC));
  EXPECT_EQ(record.apc.Thread, KeGetCurrentThread());
  EXPECT_EQ(record.apc.ApcMode, KernelMode);
  EXPECT_EQ(record.apc.Inserted, FALSE);
}

// The thread is at PASSIVE_LEVEL, so the insertion delivers the APC before it returns. The kernel
// routine runs at APC_LEVEL and the IRQL comes back to PASSIVE_LEVEL afterwards.
TEST_F(ApcTest, AnApcToTheCallingThreadAtPassiveLevelRunsAtOnce) {
  RecordedApc record;
  initialize(record, KeGetCurrentThread());
  ASSERT_EQ(insert(record, 0x11, 0x22), TRUE);
  EXPECT_EQ(record.kernel_runs, 1);
  EXPECT_EQ(record.kernel_irql, APC_LEVEL);
  EXPECT_EQ(record.kernel_thread, KeGetCurrentThread());
  EXPECT_EQ(record.argument1, tag(0x11));
  EXPECT_EQ(record.argument2, tag(0x22));
  EXPECT_EQ(record.rundowns, 0);
  // Delivery takes the APC off the queue and clears Inserted, which is why the second insertion
  // below succeeds.
  EXPECT_EQ(record.apc.Inserted, FALSE);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Once it has run, the APC may be queued again.
  EXPECT_EQ(insert(record), TRUE);
  EXPECT_EQ(record.kernel_runs, 2);
}

// Raised, the insertion only queues. Inserting an APC that is still queued fails. Lowering to
// APC_LEVEL delivers nothing, since delivery happens only on reaching PASSIVE_LEVEL; the final
// lowering runs both APCs.
TEST_F(ApcTest, ARaisedThreadTakesItsApcsWhenItLowersToPassiveLevel) {
  for (KIRQL raised : {APC_LEVEL, DISPATCH_LEVEL}) {
    RecordedApc first;
    RecordedApc second;
    initialize(first, KeGetCurrentThread());
    initialize(second, KeGetCurrentThread());
    // KfRaiseIrql returns the previous IRQL (PASSIVE_LEVEL here), which the final KeLowerIrql
    // restores.
    KIRQL old_irql = KfRaiseIrql(raised);
    ASSERT_EQ(insert(first), TRUE);
    ASSERT_EQ(insert(second), TRUE);
    EXPECT_EQ(first.apc.Inserted, TRUE);
    EXPECT_EQ(insert(first), FALSE) << "already queued";
    if (raised == DISPATCH_LEVEL) {
      KeLowerIrql(APC_LEVEL);
      EXPECT_EQ(first.kernel_runs, 0) << "APC_LEVEL still holds them";
    }
    EXPECT_EQ(first.kernel_runs, 0);
    KeLowerIrql(old_irql);
    EXPECT_EQ(first.kernel_runs, 1) << static_cast<int>(raised);
    EXPECT_EQ(second.kernel_runs, 1) << static_cast<int>(raised);
    EXPECT_EQ(first.kernel_irql, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

// The event is already signalled, so even an alertable wait returns STATUS_WAIT_0 at once, and at
// APC_LEVEL it delivers nothing. The APC runs only when the IRQL is lowered.
TEST_F(ApcTest, AWaitAtApcLevelTakesNone) {
  RecordedApc record;
  initialize(record, KeGetCurrentThread());
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  ASSERT_EQ(insert(record), TRUE);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(record.kernel_runs, 0);
  KeLowerIrql(old_irql);
  EXPECT_EQ(record.kernel_runs, 1);
}

TEST_F(ApcTest, RegionsHoldOffApcsUntilTheThreadLeavesThem) {
  // A critical region holds off normal APCs only; a guarded region every APC.
  RecordedApc special;
  // "special" has no normal routine and so is not held off by a critical region; "normal" has one
  // and is.
  RecordedApc normal;
  initialize(special, KeGetCurrentThread());
  // The normal routine's context is the record, so record_of and recorded_normal reach the same
  // counters.
  initialize_(&normal.apc, KeGetCurrentThread(), OriginalApcEnvironment, &recorded_kernel, &recorded_rundown,
              &recorded_normal, KernelMode, &normal);

  KeEnterCriticalRegion();
  // Queued first but held off while the region lasts; leaving the region delivers it, kernel
  // routine and normal routine both.
  ASSERT_EQ(insert(normal), TRUE);
  ASSERT_EQ(insert(special), TRUE);
  EXPECT_EQ(special.kernel_runs, 1);
  EXPECT_EQ(normal.kernel_runs, 0);
  KeLeaveCriticalRegion();
  EXPECT_EQ(normal.kernel_runs, 1);
  EXPECT_EQ(normal.normal_runs, 1);

  // Inside a guarded region even the special APC waits until KeLeaveGuardedRegion.
  KeEnterGuardedRegion();
  ASSERT_EQ(insert(special), TRUE);
  EXPECT_EQ(special.kernel_runs, 1);
  KeLeaveGuardedRegion();
  EXPECT_EQ(special.kernel_runs, 2);
}

// The kernel routine runs at APC_LEVEL and leaves recorded_normal, which then runs at
// PASSIVE_LEVEL with the record as its context.
TEST_F(ApcTest, ANormalRoutineLeftByTheKernelRoutineRunsAtPassiveLevel) {
  RecordedApc record;
  record.leaves_normal_routine = true;
  initialize(record, KeGetCurrentThread());
  ASSERT_EQ(insert(record), TRUE);
  EXPECT_EQ(record.kernel_runs, 1);
  EXPECT_EQ(record.normal_runs, 1);
  EXPECT_EQ(record.normal_irql, PASSIVE_LEVEL);
  EXPECT_EQ(record.normal_context, &record);
}

// Each insertion fails: one with no thread, one with no kernel routine, one for user mode, and one
// with a null KAPC. The user-mode APC's kernel routine never runs.
TEST_F(ApcTest, IncompleteApcsAreRefused) {
  RecordedApc without_thread;
  initialize(without_thread, nullptr);
  EXPECT_EQ(insert(without_thread), FALSE);
  RecordedApc without_kernel_routine;
  initialize_(&without_kernel_routine.apc, KeGetCurrentThread(), OriginalApcEnvironment, nullptr, nullptr, nullptr,
              KernelMode, nullptr);
  EXPECT_EQ(insert(without_kernel_routine), FALSE);
  RecordedApc user_mode;
  initialize_(&user_mode.apc, KeGetCurrentThread(), OriginalApcEnvironment, &recorded_kernel, nullptr, &recorded_normal,
              UserMode, &user_mode);
  EXPECT_EQ(insert(user_mode), FALSE);
  EXPECT_EQ(insert_(nullptr, nullptr, nullptr, 0), FALSE);
  EXPECT_EQ(user_mode.kernel_runs, 0);
}

// Queued while raised, so nothing delivers it. Stopping the kernel runs it down and reports it in
// the problem list instead of running its kernel routine.
TEST_F(ApcTest, ApcsLeftQueuedToTheTestThreadAreRunDownAndReportedAtStop) {
  RecordedApc record;
  initialize(record, KeGetCurrentThread());
  KIRQL old_irql = KfRaiseIrql(APC_LEVEL);
  ASSERT_EQ(insert(record), TRUE);
  // Stopped while still at APC_LEVEL, so lowering cannot deliver the APC before the stop takes it.
  // The kernel is started again for the fixture's teardown.
  const std::vector<std::string> problems = km::control::stop_kernel();
  KeLowerIrql(old_irql);
  km::control::start_kernel(kernel_config());
  EXPECT_EQ(problems, std::vector<std::string>{"1 APC(s) still queued to the calling thread (run down)"});
  EXPECT_EQ(record.rundowns, 1);
  EXPECT_EQ(record.kernel_runs, 0);
}

// Leaves the IRQL at DISPATCH_LEVEL on return, which delivery treats as a bug check.
VOID returns_raised(PKAPC, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) { KfRaiseIrql(DISPATCH_LEVEL); }

class ApcDeathTest : public ApcTest {};

TEST_F(ApcDeathTest, AKernelRoutineReturningAtAnotherIrqlStops) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with fresh
  // threads and its own kernel.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        KAPC apc;
        initialize_(&apc, KeGetCurrentThread(), OriginalApcEnvironment, &returns_raised, nullptr, nullptr, KernelMode,
                    nullptr);
        insert_(&apc, nullptr, nullptr, 0);
      },
      "an APC's kernel routine returned at another IRQL");
}

// --- threads of their own

struct WaitingThread {
  // The first wait is on proceed, and is alertable only when alertable is TRUE; the second, on
  // second, never is. Each status stays STATUS_PENDING until its wait returns.
  KEVENT proceed;
  KEVENT second;
  BOOLEAN alertable = FALSE;
  std::atomic<NTSTATUS> first_status{STATUS_PENDING};
  std::atomic<NTSTATUS> second_status{STATUS_PENDING};
  std::atomic<ULONGLONG> woke_at{0};
};

// The second wait gives a non-alertable thread one more passage through a wait, where a queued APC
// can be delivered.
VOID wait_twice(PVOID context) {
  auto& state = *static_cast<WaitingThread*>(context);
  state.first_status = KeWaitForSingleObject(&state.proceed, Executive, KernelMode, state.alertable, nullptr);
  state.second_status = KeWaitForSingleObject(&state.second, Executive, KernelMode, FALSE, nullptr);
}

class ApcThreadTest : public ApcTest {
 protected:
  // Starts a system thread that waits for `proceed`, then for `second`; its object is referenced.
  PKTHREAD start(WaitingThread& state, PKSTART_ROUTINE routine = &wait_twice) {
    // The events are initialized before the thread starts, since it waits on them at once.
    KeInitializeEvent(&state.proceed, NotificationEvent, FALSE);
    KeInitializeEvent(&state.second, NotificationEvent, FALSE);
    EXPECT_EQ(PsCreateSystemThread(&handle_, 0, nullptr, nullptr, nullptr, routine, &state), STATUS_SUCCESS);
    PVOID thread = nullptr;
    // The reference keeps the thread object valid after the thread ends, so tests can still queue
    // to it and inspect it.
    EXPECT_EQ(ObReferenceObjectByHandle(handle_, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    thread_ = static_cast<PKTHREAD>(thread);
    // Lets the new thread reach its first wait before the test queues anything.
    run_until_idle();
    return thread_;
  }
  // Waits for the thread to end, then drops the reference taken in start.
  void join() {
    km::testing_support::join_system_thread(handle_);
    ObDereferenceObject(thread_);
  }

  HANDLE handle_ = nullptr;
  PKTHREAD thread_ = nullptr;
};

// The APC runs in the waiting thread at APC_LEVEL, but the wait goes on: it still ends only with
// the event, as STATUS_WAIT_0.
TEST_F(ApcThreadTest, AnIdleAlertableWaitRunsTheApcInItsThreadAndWaitsOn) {
  WaitingThread state;
  state.alertable = TRUE;
  PKTHREAD thread = start(state);
  RecordedApc record;
  initialize(record, thread);
  ASSERT_EQ(insert(record, 7, 8), TRUE);
  run_until_idle();
  EXPECT_EQ(record.kernel_runs, 1);
  EXPECT_EQ(record.kernel_thread, thread);
  EXPECT_EQ(record.kernel_irql, APC_LEVEL);
  EXPECT_EQ(record.argument1, tag(7));
  EXPECT_EQ(state.first_status, STATUS_PENDING) << "the APC does not end the wait";
  KeSetEvent(&state.proceed, 0, FALSE);
  KeSetEvent(&state.second, 0, FALSE);
  join();
  EXPECT_EQ(state.first_status, STATUS_WAIT_0);
  EXPECT_EQ(record.rundowns, 0);
}

// A non-alertable wait leaves the APC queued. Setting proceed lets the thread return and enter its
// second wait, where the APC is delivered.
TEST_F(ApcThreadTest, ANonAlertableWaitTakesTheApcAtTheNextWait) {
  WaitingThread state;
  PKTHREAD thread = start(state);
  RecordedApc record;
  initialize(record, thread);
  ASSERT_EQ(insert(record), TRUE);
  run_until_idle();
  EXPECT_EQ(record.kernel_runs, 0);
  KeSetEvent(&state.proceed, 0, FALSE);
  run_until_idle();
  EXPECT_EQ(record.kernel_runs, 1);
  EXPECT_EQ(record.kernel_thread, thread);
  KeSetEvent(&state.second, 0, FALSE);
  join();
}

struct DelayingThread {
  std::atomic<ULONGLONG> started_at{0};
  std::atomic<ULONGLONG> ended_at{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
};

// Interrupt time is in 100 ns units, so a full delay shows as 100'000'000 between the two
// readings.
VOID delay_alertably(PVOID context) {
  auto& state = *static_cast<DelayingThread*>(context);
  state.started_at = KeQueryInterruptTime();
  LARGE_INTEGER interval = relative_seconds(10);
  state.status = KeDelayExecutionThread(KernelMode, TRUE, &interval);
  state.ended_at = KeQueryInterruptTime();
}

// Three seconds into the ten-second delay an APC runs. The delay neither ends nor restarts: it
// finishes with STATUS_SUCCESS exactly 10 s after it began, not 13.
TEST_F(ApcThreadTest, AnApcDuringAnAlertableDelayKeepsItsDeadline) {
  DelayingThread state;
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &delay_alertably, &state), STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  // Moves the virtual clock by 3 s (30'000'000 units of 100 ns).
  advance(3 * 10'000'000);
  RecordedApc record;
  initialize(record, static_cast<PKTHREAD>(thread));
  ASSERT_EQ(insert(record), TRUE);
  run_until_idle();
  EXPECT_EQ(record.kernel_runs, 1);
  EXPECT_EQ(state.status, STATUS_PENDING);
  km::testing_support::join_system_thread(handle);
  ObDereferenceObject(thread);
  EXPECT_EQ(state.status, STATUS_SUCCESS);
  EXPECT_EQ(state.ended_at - state.started_at, 10u * 10'000'000);
}

// One non-alertable wait and then the thread returns, so no later wait can deliver what was
// queued.
VOID wait_once(PVOID context) {
  auto& state = *static_cast<WaitingThread*>(context);
  state.first_status = KeWaitForSingleObject(&state.proceed, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(ApcThreadTest, ApcsStillQueuedWhenTheThreadExitsAreRunDownAndLaterOnesRefused) {
  WaitingThread state;
  PKTHREAD thread = start(state, &wait_once);
  RecordedApc with_rundown;
  initialize(with_rundown, thread);
  // Without a rundown routine the APC goes back to the pool, as Windows frees it; the fixture's
  // leak check sees that it did.
  auto* from_pool = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KAPC), km::pool_tag("tApc")));
  ASSERT_NE(from_pool, nullptr);
  initialize_(from_pool, thread, OriginalApcEnvironment, &count_pool_apc, nullptr, nullptr, KernelMode, nullptr);
  // Reset here because the counter is shared by every test.
  pool_apc_kernel_runs = 0;
  ASSERT_EQ(insert(with_rundown), TRUE);
  ASSERT_EQ(insert_(from_pool, nullptr, nullptr, 0), TRUE);
  // The thread wakes from the wait it had entered and returns: no passage takes the APCs.
  KeSetEvent(&state.proceed, 0, FALSE);
  // Joined through the handle without dropping the reference, so the late insertion below still
  // targets a valid thread object.
  km::testing_support::join_system_thread(handle_);
  EXPECT_EQ(with_rundown.rundowns, 1);
  EXPECT_EQ(with_rundown.kernel_runs, 0);
  EXPECT_EQ(pool_apc_kernel_runs, 0);
  RecordedApc late;
  initialize(late, thread);
  // After exit, insertions are refused and Inserted stays FALSE.
  EXPECT_EQ(insert(late), FALSE);
  EXPECT_EQ(late.apc.Inserted, FALSE);
  ObDereferenceObject(thread);
}

// Runs on its own system thread: waits one second, not alertably, then ends the process.
VOID end_process_in_a_second(PVOID process) {
  LARGE_INTEGER interval = relative_seconds(1);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  km::control::end_process(static_cast<PEPROCESS>(process), STATUS_SUCCESS);
}

// Ending the process marks its thread terminating. The first alertable wait ends STATUS_ALERTED at
// the one-second mark, and each later alertable wait also ends alerted rather than by timeout. The
// final non-alertable one-second delay runs to STATUS_SUCCESS.
TEST_F(ApcThreadTest, AlertableWaitsOfATerminatingThreadEndAlerted) {
  testing_support::TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  HANDLE ender = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&ender, 0, nullptr, nullptr, nullptr, &end_process_in_a_second, process.get()),
            STATUS_SUCCESS);
  NTSTATUS statuses[4] = {};
  ULONGLONG alerted_at = 0;
  const ULONGLONG started_at = KeQueryInterruptTime();
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // Nothing signals this event, so only the process's end can end this wait.
    statuses[0] = KeWaitForSingleObject(&never, Executive, KernelMode, TRUE, nullptr);
    alerted_at = KeQueryInterruptTime();
    LARGE_INTEGER five_seconds = relative_seconds(5);
    statuses[1] = KeDelayExecutionThread(KernelMode, TRUE, &five_seconds);
    PVOID objects[] = {&never};
    statuses[2] = KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, TRUE, &five_seconds, nullptr);
    LARGE_INTEGER one_second = relative_seconds(1);
    statuses[3] = KeDelayExecutionThread(KernelMode, FALSE, &one_second);
  }));
  km::testing_support::join_system_thread(ender);
  EXPECT_EQ(statuses[0], STATUS_ALERTED);
  EXPECT_EQ(statuses[1], STATUS_ALERTED);
  EXPECT_EQ(statuses[2], STATUS_ALERTED);
  EXPECT_EQ(statuses[3], STATUS_SUCCESS) << "a wait that is not alertable is not ended";
  // The ender's one-second delay equals 10'000'000 units of 100 ns.
  EXPECT_EQ(alerted_at - started_at, 10'000'000u);
}

// Once the body returns, the process thread stays alive but runs nothing, so an APC queued to it
// waits. Ending the process makes the idle thread exit, which runs the APC down and refuses later
// insertions.
TEST_F(ApcThreadTest, ApcsQueuedToAnIdleProcessThreadAreRunDownWhenItsProcessEnds) {
  testing_support::TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  PKTHREAD thread = nullptr;
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&thread] {
    thread = KeGetCurrentThread();
    // Referenced inside the body so the pointer stays valid after the process ends.
    ObReferenceObject(thread);
  }));
  RecordedApc record;
  initialize(record, thread);
  ASSERT_EQ(insert(record), TRUE);
  EXPECT_EQ(record.kernel_runs, 0);
  km::control::end_process(process.get(), STATUS_SUCCESS);
  EXPECT_EQ(record.rundowns, 1);
  EXPECT_EQ(record.kernel_runs, 0);
  RecordedApc late;
  initialize(late, thread);
  EXPECT_EQ(insert(late), FALSE);
  ObDereferenceObject(thread);
}

}  // namespace
