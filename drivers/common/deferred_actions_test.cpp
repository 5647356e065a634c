/*
 * Tests deferred actions on the kernel test fixture. The tests move time with advance and expect
 * runs at exact multiples of the period. Three actions defined here share record_run:
 * daTestEvery15s and daTestManual record into recorder, daTestAutorun into autorun_recorder. Each
 * run stores its interrupt time and can return a chosen status or do more work through the
 * recorder's during hook. SetUp prepares daTestEvery15s and notes the start time, and TearDown
 * shuts it down. A probe module between the two kinds shows when autorun threads start and stop.
 */
#include "common/deferred_actions.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/log.h"
#include "km/irql.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/time.h"
#include "testing/common/log_mask.h"
#include "testing/kernel/background_thread.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using platform::milliseconds;
using platform::seconds;

// What an action's routine did: when each run came, in interrupt time.
struct Recorder {
  // Guards runs, results and during, since the action's thread writes them while the test reads
  // them.
  std::mutex mutex;
  std::vector<ULONGLONG> runs;
  // What the runs return, in turn; success after the last.
  std::vector<NTSTATUS> results;
  // Anything a run does besides recording, given the run's number from 0.
  std::function<void(size_t run)> during;

  void reset() {
    std::lock_guard lock(mutex);
    runs.clear();
    results.clear();
    // Clearing during keeps one test's hook from running in the next.
    during = nullptr;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

Recorder recorder;
Recorder autorun_recorder;

// Takes the run number and a copy of the hook under the lock, then calls the hook without it. A
// hook may then block, as the shutdown test's does, or kick the action without holding the mutex.
// The result is picked by run number, with success past the end of results.
NTSTATUS record_run(PVOID argument) {
  auto& record = *static_cast<Recorder*>(argument);
  size_t run;
  std::function<void(size_t)> during;
  {
    std::lock_guard lock(record.mutex);
    run = record.runs.size();
    record.runs.push_back(KeQueryInterruptTime());
    during = record.during;
  }
  if (during) during(run);
  std::lock_guard lock(record.mutex);
  return run < record.results.size() ? record.results[run] : STATUS_SUCCESS;
}

DEFERRED_ACTION(daTestEvery15s, "daTestEvery15s", seconds(15), record_run, &recorder, 0);
// Its own recorder keeps its runs apart from those of the other two actions.
DEFERRED_ACTION(daTestAutorun, "daTestAutorun", seconds(15), record_run, &autorun_recorder, 1);
DEFERRED_ACTION(daTestManual, "daTestManual", seconds(2), record_run, &recorder, 0);

// What the module step between the two kinds saw of the autorun action, at start-up and at
// clean-up.
struct ProbeSeen {
  bool init_ran = false;
  // Defaults to true, so the check that it is false passes only if the probe's init really ran and
  // found no thread.
  bool autorun_thread_at_init = true;
  bool autorun_thread_at_cleanup = false;
} probe_seen;

NTSTATUS probe_init() {
  probe_seen.init_ran = true;
  probe_seen.autorun_thread_at_init = daTestAutorun.thread != nullptr;
  return STATUS_SUCCESS;
}

VOID probe_cleanup() { probe_seen.autorun_thread_at_cleanup = daTestAutorun.thread != nullptr; }

// Registered by name, so the autorun test can place it between the two kinds.
GVI_MODULE("Initialize_DeferredActionsProbe", nullptr, probe_init, "Cleanup_DeferredActionsProbe", probe_cleanup);

class DeferredActionsTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Errors and info lines are kept, so the thread's start and end lines and the failure lines
    // can be counted by lines_with.
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_INFO);
    recorder.reset();
    autorun_recorder.reset();
    // Prepared afresh in every test, which resets the thread, the running flag and both events.
    ASSERT_EQ(FnInitDeferredAction(&daTestEvery15s), STATUS_SUCCESS);
    start_ = KeQueryInterruptTime();
  }
  void TearDown() override {
    // A test that failed half-way may leave its thread running; the fixture would report it.
    FnCleanupDeferredAction(&daTestEvery15s);
    common_testing::set_log_mask(saved_mask_);
    KernelTest::TearDown();
  }

  // When the runs came, counted from the test's start.
  std::vector<LONG64> run_offsets(Recorder& record = recorder) {
    std::lock_guard lock(record.mutex);
    std::vector<LONG64> offsets;
    // Every run comes after start_, so the unsigned difference fits the cast.
    for (ULONGLONG run : record.runs) offsets.push_back(static_cast<LONG64>(run - start_));
    return offsets;
  }

  LONG64 now() const { return static_cast<LONG64>(KeQueryInterruptTime() - start_); }

  size_t lines_with(const std::string& text) const {
    std::vector<std::string> lines = debug_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // The text of the thread's log line about `action`, as the thread prints it.
  static std::string thread_line(const char* format, const DeferredActionThread& action, PETHREAD thread) {
    char text[256];
    // Prints with the thread's pointer and id, the way the thread's own log line does with
    // PsGetCurrentThread and PsGetCurrentThreadId, so the two texts can match.
    RtlStringCbPrintfA(text, sizeof text, format, action.name, thread, PsGetThreadId(thread));
    return text;
  }

 private:
  ULONG saved_mask_ = 0;
  ULONGLONG start_ = 0;
};

TEST_F(DeferredActionsTest, PreparingPutsTheDefaultRoutinesInPlaceOfTheirMarkers) {
  DeferredActionThread& action = daTestEvery15s;
  EXPECT_EQ(action.ready, 1);
  EXPECT_STREQ(action.group_name, "DeferredActions");
  EXPECT_NE(action.action, DeferredActionDefaultMarker<DeferredActionRoutine>());
  EXPECT_NE(action.action, nullptr);
  EXPECT_EQ(action.wait, TimeToTimeChecker);
  EXPECT_EQ(action.thread, nullptr);
  EXPECT_EQ(action.running, 0);
  EXPECT_EQ(KeReadStateEvent(&action.stop_event), 0);
  EXPECT_EQ(KeReadStateEvent(&action.kick_event), 0);
  EXPECT_EQ(action.lock.owner, nullptr);
  // Calling the installed default directly reaches record_run once, with recorder as its argument.
  EXPECT_EQ(action.action(action.params), STATUS_SUCCESS) << "the default calls the params' routine";
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(DeferredActionsTest, RunsOncePerPeriodFromOnePeriodAfterTheStart) {
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  // The first wait times out one period after the start, so 46 s give runs at 15, 30 and 45 s.
  advance(seconds(46));
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(15), seconds(30), seconds(45)}));
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
}

TEST_F(DeferredActionsTest, KickRunsTheRoutineAtOnceAndThePeriodCountsFromThere) {
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  advance(seconds(5));
  EXPECT_EQ(DeferredActionsThreadKick(&daTestEvery15s), STATUS_SUCCESS);
  run_until_idle();
  // The kick ends the wait at 5 s. The next wait starts after the run, so the following timeout
  // falls at 20 s.
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(5)}));
  advance(seconds(16));
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(5), seconds(20)}));
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
}

TEST_F(DeferredActionsTest, KicksDuringTheRoutineGiveOneMoreRunRightAfter) {
  // Three kicks during run 0 only set the synchronization event. The next wait finds it set and
  // runs again at once, at 15 s; the wait after that times out at 30 s.
  recorder.during = [](size_t run) {
    if (run != 0) return;
    for (int kick = 0; kick < 3; ++kick) DeferredActionsThreadKick(&daTestEvery15s);
  };
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  advance(seconds(31));
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(15), seconds(15), seconds(30)}))
      << "three kicks made one run, at once; the period then starts afresh";
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
}

TEST_F(DeferredActionsTest, KickOfNoActionIsAnInvalidParameter) {
  EXPECT_EQ(DeferredActionsThreadKick(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(DeferredActionsTest, ShutdownStopsTheThreadAtOnceAndLogsItsEnd) {
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  run_until_idle();
  PETHREAD thread = daTestEvery15s.thread;
  ASSERT_NE(thread, nullptr);
  // The extra reference keeps the thread object valid for thread_line after the shutdown drops the
  // action's reference.
  ObReferenceObject(thread);  // to print its address after the action let it go
  EXPECT_EQ(daTestEvery15s.running, 1);
  EXPECT_EQ(lines_with(thread_line("Started worker thread for deferred actions (Name: %s; Thread: %p; ThreadID: %p)",
                                   daTestEvery15s, thread)),
            1u);

  advance(seconds(20));
  LONG64 before = now();
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
  // Setting the stop event ends the wait without waiting for the period to run out.
  EXPECT_EQ(now(), before) << "no wait for the period to end";
  EXPECT_EQ(daTestEvery15s.thread, nullptr);
  EXPECT_EQ(daTestEvery15s.running, 0) << "the thread has ended";
  EXPECT_EQ(KeReadStateEvent(&daTestEvery15s.stop_event), 1) << "set until the next start";
  EXPECT_EQ(lines_with(thread_line(
                "Terminated worker thread for deferred actions (Name: %s; Thread: %p; ThreadID: %p): Status 0",
                daTestEvery15s, thread)),
            1u);
  ObDereferenceObject(thread);

  // Only the run at 15 s happened before the shutdown at 20 s, and none follows.
  advance(seconds(60));
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(15)}));
}

TEST_F(DeferredActionsTest, ShutdownWaitsForTheRoutineInProgress) {
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  // The hook holds the routine until release is set, so the thread is inside the action when the
  // shutdown begins.
  recorder.during = [&release](size_t) { KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr); };
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  EXPECT_EQ(DeferredActionsThreadKick(&daTestEvery15s), STATUS_SUCCESS);
  run_until_idle();
  ASSERT_EQ(recorder.count(), 1u) << "the routine runs and waits";

  NTSTATUS shutdown = STATUS_PENDING;
  testing_support::BackgroundThread stopper(
      [&shutdown] { shutdown = DeferredActionsThreadManualShutdown(&daTestEvery15s); });
  // The stopper stays blocked on the thread object, and no run comes while the routine is held.
  advance(seconds(60));
  EXPECT_FALSE(stopper.finished()) << "the shutdown waits while the routine runs";

  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  stopper.join();
  EXPECT_EQ(shutdown, STATUS_SUCCESS);
  // The stop was set before the routine returned, so the loop's next wait returned 0 without
  // another run.
  EXPECT_EQ(recorder.count(), 1u) << "the stop came before another run";
  EXPECT_EQ(daTestEvery15s.running, 0);
}

TEST_F(DeferredActionsTest, StartsAgainAfterAShutdown) {
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  advance(seconds(16));
  ASSERT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
  advance(seconds(4));

  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  EXPECT_NE(daTestEvery15s.thread, nullptr);
  EXPECT_EQ(KeReadStateEvent(&daTestEvery15s.stop_event), 0) << "the start cleared the stop";
  advance(seconds(31));
  // First start: a run at 15 s, then a shutdown at 16 s. Restart at 20 s: runs at 35 and 50 s.
  // Advancing 31 s ends at 51 s.
  EXPECT_EQ(run_offsets(), (std::vector<LONG64>{seconds(15), seconds(35), seconds(50)}));
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("Terminated worker thread for deferred actions (Name: daTestEvery15s;"), 2u);
}

TEST_F(DeferredActionsTest, StartingARunningActionKeepsItsThread) {
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  run_until_idle();
  PETHREAD first = daTestEvery15s.thread;
  // The stored thread makes the second start return success without creating one.
  EXPECT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(daTestEvery15s.thread, first);
  EXPECT_EQ(lines_with("Started worker thread"), 1u);
  advance(seconds(16));
  // A single run by 16 s shows only one loop is running.
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
}

TEST_F(DeferredActionsTest, ShutdownWithoutAThreadReturns0) {
  struct Case {
    const char* what;
    UCHAR ready;
  };
  for (Case c : {Case{"prepared, never started", 1}, Case{"never prepared", 0}}) {
    SCOPED_TRACE(c.what);
    // ready 0 returns at once. ready 1 with no stored thread sets the stop and returns.
    daTestManual.ready = c.ready;
    EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestManual), STATUS_SUCCESS);
    EXPECT_EQ(daTestManual.thread, nullptr);
  }
  // daTestEvery15s is prepared but never started, so there is no thread to end and no "Terminated"
  // line.
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("Terminated"), 0u);
}

TEST_F(DeferredActionsTest, StartIsRefusedUnpreparedOrAbovePassiveLevel) {
  struct Case {
    const char* what;
    UCHAR ready;
    KIRQL irql;
    NTSTATUS status;
    const char* line;  // null: none
  };
  // The unprepared case runs at PASSIVE_LEVEL and logs nothing, since readiness is checked before
  // the IRQL.
  for (Case c : {Case{"not prepared", 0, PASSIVE_LEVEL, STATUS_NO_SUCH_DEVICE, nullptr},
                 Case{"at APC_LEVEL", 1, APC_LEVEL, STATUS_INVALID_LEVEL,
                      "| err  | DeferredActionsThreadManualStart can't start thread at IRQL:1"},
                 Case{"at DISPATCH_LEVEL", 1, DISPATCH_LEVEL, STATUS_INVALID_LEVEL,
                      "| err  | DeferredActionsThreadManualStart can't start thread at IRQL:2"}}) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    daTestEvery15s.ready = c.ready;
    KIRQL previous = PASSIVE_LEVEL;
    if (c.irql != PASSIVE_LEVEL) KeRaiseIrql(c.irql, &previous);
    EXPECT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), c.status);
    // Lowered before the checks, so the assertions run at PASSIVE_LEVEL again.
    if (c.irql != PASSIVE_LEVEL) KeLowerIrql(previous);
    EXPECT_EQ(daTestEvery15s.thread, nullptr);
    std::vector<std::string> lines = debug_lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    }
  }
  // Restored, since TearDown shuts this action down and every later test prepares it again.
  daTestEvery15s.ready = 1;
}

TEST_F(DeferredActionsTest, AFailingRoutineIsLoggedAndTheThreadGoesOn) {
  // Run 0 fails and is logged. Run 1 returns STATUS_PENDING, which NT_SUCCESS counts as success,
  // so it is not logged, yet the thread's end line reports it as the last status, 0X103.
  recorder.results = {STATUS_UNSUCCESSFUL, STATUS_PENDING};
  ASSERT_EQ(DeferredActionsThreadManualStart(&daTestEvery15s), STATUS_SUCCESS);
  advance(seconds(31));
  EXPECT_EQ(recorder.count(), 2u);
  EXPECT_EQ(lines_with("| err  | Deferred action 'daTestEvery15s' failed: 0XC0000001"), 1u);
  EXPECT_EQ(lines_with("failed"), 1u) << "a positive status is no failure";
  EXPECT_EQ(DeferredActionsThreadManualShutdown(&daTestEvery15s), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("): Status 0X103"), 1u) << "the end reports the last run's status";
}

TEST_F(DeferredActionsTest, TimeToTimeCheckerAnswersByWhatEndedTheWait) {
  // A 3-second period; the routine and argument are unused, since only TimeToTimeChecker is
  // called.
  DeferredActionParams params = {seconds(3), nullptr, nullptr};
  struct Case {
    const char* what;
    bool stop;
    bool kick;
    bool give_kick_event;
    ULONG answer;
    LONG64 waited;
  };
  for (Case c : {Case{"stop", true, false, true, 0, 0}, Case{"kick", false, true, true, 1, 0},
                 Case{"stop and kick: stop first", true, true, true, 0, 0},
                 Case{"period over", false, false, true, 1, seconds(3)},
                 Case{"no kick event: period over", false, false, false, 1, seconds(3)},
                 Case{"no kick event: stop", true, false, false, 0, 0}}) {
    SCOPED_TRACE(c.what);
    KEVENT stop;
    KEVENT kick;
    // The initial states set the events before the call, so those waits end at once with no time
    // passing.
    KeInitializeEvent(&stop, NotificationEvent, c.stop);
    KeInitializeEvent(&kick, SynchronizationEvent, c.kick);
    LONG64 before = now();
    EXPECT_EQ(TimeToTimeChecker(&stop, c.give_kick_event ? &kick : nullptr, &params), c.answer);
    EXPECT_EQ(now() - before, c.waited);
  }
}

TEST_F(DeferredActionsTest, AutorunActionsStartAtTheLastStepAndStopAtTheFirstKindsCleanup) {
  // The kinds walk the items of the table they run in, as in a driver: both walk the one
  // registration of each action.
  std::vector<const AutoInitEntry*> table =
      mem_testing::registered_table({"gvDeferredThreads", "daTestAutorun", "daTestManual",
                                     "Initialize_DeferredActionsProbe", "gvDeferredThreadsAutorun"});
  ASSERT_EQ(table.size(), 5u);
  probe_seen = {};
  // Forward: gvDeferredThreads prepares both actions, the probe finds no autorun thread yet, and
  // the autorun kind starts daTestAutorun only.
  ASSERT_EQ(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_TRUE(probe_seen.init_ran);
  EXPECT_FALSE(probe_seen.autorun_thread_at_init) << "prepared early, started only at the last step";
  EXPECT_EQ(daTestAutorun.ready, 1);
  EXPECT_EQ(daTestManual.ready, 1);
  EXPECT_NE(daTestAutorun.thread, nullptr);
  EXPECT_EQ(daTestManual.thread, nullptr) << "not marked autorun";

  advance(seconds(16));
  // The autorun action's first run comes one period after its start.
  EXPECT_EQ(run_offsets(autorun_recorder), (std::vector<LONG64>{seconds(15)}));

  // Backward: the autorun kind has no clean-up, the probe cleans up while the thread still runs,
  // and gvDeferredThreads then shuts down each action it prepared.
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_TRUE(probe_seen.autorun_thread_at_cleanup) << "modules after the kind clean up first";
  EXPECT_EQ(daTestAutorun.thread, nullptr);
  EXPECT_EQ(daTestAutorun.running, 0);
  // The kind's clean-up brought its done count back to 0.
  EXPECT_EQ(gvDeferredThreads.done, 0u);
}

TEST_F(DeferredActionsTest, AutorunStepStartsOnlyPreparedActionsMarkedAutorunAndFailsTheStartUpOtherwise) {
  ASSERT_EQ(FnInitDeferredAction(&daTestManual), STATUS_SUCCESS);
  EXPECT_EQ(FnInitDeferredActionAutorun(&daTestManual), STATUS_SUCCESS);
  EXPECT_EQ(daTestManual.thread, nullptr) << "not marked autorun";

  // An unprepared action is skipped with success, even though it is marked autorun.
  daTestAutorun.ready = 0;
  EXPECT_EQ(FnInitDeferredActionAutorun(&daTestAutorun), STATUS_SUCCESS);
  EXPECT_EQ(daTestAutorun.thread, nullptr) << "not prepared";

  ASSERT_EQ(FnInitDeferredAction(&daTestAutorun), STATUS_SUCCESS);
  KIRQL previous;
  // At DISPATCH_LEVEL the start is refused, and the autorun step logs and returns
  // STATUS_INVALID_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  EXPECT_EQ(FnInitDeferredActionAutorun(&daTestAutorun), STATUS_INVALID_LEVEL);
  KeLowerIrql(previous);
  EXPECT_EQ(lines_with("| err  | FnInitDeferredActionAutorun failed: 0xC0000148"), 1u);

  // Back at PASSIVE_LEVEL the same call starts the thread.
  EXPECT_EQ(FnInitDeferredActionAutorun(&daTestAutorun), STATUS_SUCCESS);
  EXPECT_NE(daTestAutorun.thread, nullptr);
  FnCleanupDeferredAction(&daTestAutorun);
  EXPECT_EQ(daTestAutorun.thread, nullptr);
}

}  // namespace
