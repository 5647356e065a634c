// Deferred actions: named periodic routines, each on a system thread of its own. The thread runs
// the routine once per period, or at once when it is kicked, until it is told to stop.
//
// Every action is a static record registered once in the module table, under the marker of
// "gvDeferredThreads". Two kinds walk those items: "gvDeferredThreads" prepares every action
// early in start-up and stops them at clean-up; "gvDeferredThreadsAutorun", the very last step of
// start-up, starts the actions marked autorun. Modules start, stop and kick their other actions
// themselves.
//
// Kernel mode: start, shutdown and the kinds' steps at PASSIVE_LEVEL; kick up to DISPATCH_LEVEL.
// The routine runs on its own thread at PASSIVE_LEVEL and never concurrently with itself.
#pragma once

#include "common/auto_init.h"
#include "common/recursive_locks.h"
#include "km/dispatcher.h"
#include "km/thread.h"
#include "km/types.h"

struct DeferredActionParams {
  // 100-nanosecond units. Its owner may change it while the action runs (InterlockedExchange64):
  // each wait reads it as it starts, so the wait under way keeps the period it began with.
  LONG64 period;
  NTSTATUS (*routine)(PVOID argument);
  PVOID argument;
};

using DeferredActionRoutine = NTSTATUS (*)(DeferredActionParams* params);
// 1: run the action now; 0: stop.
using DeferredActionWaitRoutine = ULONG (*)(PKEVENT stop_event, PKEVENT kick_event, DeferredActionParams* params);

// The value 1 in `action` or `wait` stands for the default routine (the params record's routine
// with its argument; TimeToTimeChecker), which FnInitDeferredAction puts in its place.
constexpr ULONG_PTR kDeferredActionDefault = 1;
template <typename Routine>
inline Routine DeferredActionDefaultMarker() {
  return reinterpret_cast<Routine>(kDeferredActionDefault);
}

struct DeferredActionThread {
  const char* name;        // begins with "da"
  const char* group_name;  // always "DeferredActions"
  DeferredActionRoutine action;
  DeferredActionWaitRoutine wait;
  DeferredActionParams* params;
  UCHAR autorun;      // 1: started by the last step of start-up
  UCHAR ready;        // set when prepared
  KEVENT stop_event;  // notification event; stays set from a shutdown until the next start
  KEVENT kick_event;  // synchronization event, so kicks before the thread wakes give one run
  PETHREAD thread;    // referenced; null when there is no thread
  RecursiveSpinLock lock;
  LONG running;  // 1 while the thread's loop runs
};

// The "gvDeferredThreads" item routines: prepare (always 0), and stop at clean-up.
NTSTATUS FnInitDeferredAction(DeferredActionThread* action);
VOID FnCleanupDeferredAction(DeferredActionThread* action);
// The "gvDeferredThreadsAutorun" item routine: starts a prepared action marked autorun; a failure
// fails the start-up.
NTSTATUS FnInitDeferredActionAutorun(DeferredActionThread* action);

// Starts the thread unless it runs already (0 then). STATUS_NO_SUCH_DEVICE for an action not
// prepared, STATUS_INVALID_LEVEL above PASSIVE_LEVEL.
NTSTATUS DeferredActionsThreadManualStart(DeferredActionThread* action);
// Stops the thread and waits for it to end (0 when there was none). Must not be called from the
// action's own routine, whose thread it waits for.
NTSTATUS DeferredActionsThreadManualShutdown(DeferredActionThread* action);
// Makes the thread run its routine at once, or once more right after the run in progress.
// STATUS_INVALID_PARAMETER for a null action.
NTSTATUS DeferredActionsThreadKick(DeferredActionThread* action);

// The default wait: the stop event gives 0; the kick event (when given) or one period without
// either gives 1.
ULONG TimeToTimeChecker(PKEVENT stop_event, PKEVENT kick_event, DeferredActionParams* params);

// The two kinds, and the marker every action carries.
extern GvItemKind gvDeferredThreads;
extern GvItemKind gvDeferredThreadsAutorun;
extern const UCHAR DEFERRED_ACTION_MARKER;

// Declares a deferred action `ident` with the default action and wait routines and registers it
// under `name` ("da..."): `routine(argument)` runs every `period` (100-nanosecond units) once the
// action is started; `autorun` 1 starts it as the last step of start-up.
#define DEFERRED_ACTION(ident, name, period, routine, argument, autorun)                   \
  static DeferredActionParams GVI_CONCAT(ident, _params){(period), (routine), (argument)}; \
  DeferredActionThread ident{(name),                                                       \
                             "DeferredActions",                                            \
                             DeferredActionDefaultMarker<DeferredActionRoutine>(),         \
                             DeferredActionDefaultMarker<DeferredActionWaitRoutine>(),     \
                             &GVI_CONCAT(ident, _params),                                  \
                             (autorun)};                                                   \
  GVI_ITEM((name), &DEFERRED_ACTION_MARKER, &(ident))
