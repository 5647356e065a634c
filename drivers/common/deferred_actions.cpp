// Deferred actions: the two item kinds, the start, stop and kick of an action's thread, and the
// thread's loop.
//
// Kernel mode: the kinds' steps, start and shutdown at PASSIVE_LEVEL; kick up to DISPATCH_LEVEL;
// the thread at PASSIVE_LEVEL.

#include "common/deferred_actions.h"

#include "common/log.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"

// Its address marks action entries. Both kinds below use it, so each action is visited by both
// kinds' walks.
const UCHAR DEFERRED_ACTION_MARKER = 0;

namespace {

// Put in place of the default marker by FnInitDeferredAction; it forwards the params' argument to
// the params' routine.
NTSTATUS DefaultDeferredAction(DeferredActionParams* params) { return params->routine(params->argument); }

VOID DeferredActionsThread(PVOID context) {
  auto* action = static_cast<DeferredActionThread*>(context);
  // The 0-to-1 exchange allows one loop per action. A second thread started for the same action
  // logs and returns without touching the flag.
  if (InterlockedCompareExchange(&action->running, 1, 0) != 0) {
    LOG_ERR("Worker thread for deferred actions (Name: %s) is already running", action->name);
    return;
  }
  LOG_INFO("Started worker thread for deferred actions (Name: %s; Thread: %p; ThreadID: %p)", action->name,
           PsGetCurrentThread(), PsGetCurrentThreadId());

  NTSTATUS status = STATUS_SUCCESS;
  // The loop runs the action each time the wait returns 1 and ends on any other value. status
  // keeps only the last run's result, and stays STATUS_SUCCESS when no run came.
  while (action->wait(&action->stop_event, &action->kick_event, action->params) == 1) {
    status = action->action(action->params);
    if (!NT_SUCCESS(status)) LOG_ERR("Deferred action '%s' failed: %#X", action->name, static_cast<ULONG>(status));
  }

  // Clearing the flag back from 1 lets a later start see that the loop has ended.
  if (InterlockedCompareExchange(&action->running, 0, 1) != 1) {
    LOG_ERR("Worker thread for deferred actions (Name: %s) can't free running flag", action->name);
  }
  LOG_INFO("Terminated worker thread for deferred actions (Name: %s; Thread: %p; ThreadID: %p): Status %#X",
           action->name, PsGetCurrentThread(), PsGetCurrentThreadId(), static_cast<ULONG>(status));
}

NTSTATUS init_deferred_action_item(PVOID item) {
  return FnInitDeferredAction(static_cast<DeferredActionThread*>(item));
}

VOID cleanup_deferred_action_item(PVOID item, GvItemKind*) {
  FnCleanupDeferredAction(static_cast<DeferredActionThread*>(item));
}

NTSTATUS init_autorun_item(PVOID item) { return FnInitDeferredActionAutorun(static_cast<DeferredActionThread*>(item)); }

}  // namespace

// Both kinds walk the same items: every action is registered once and prepared early, and the
// autorun kind, the last step of start-up, starts those marked so. Starting is all it does: the
// actions are stopped by the first kind's clean-up, which runs after every module registered
// after it has cleaned up.
GvItemKind gvDeferredThreads = {
    "gvDeferredThreads", &DEFERRED_ACTION_MARKER, init_deferred_action_item, cleanup_deferred_action_item, 0, 0};
GVI_ITEM_KIND(gvDeferredThreads);
GvItemKind gvDeferredThreadsAutorun = {
    "gvDeferredThreadsAutorun", &DEFERRED_ACTION_MARKER, init_autorun_item, nullptr, 0, 0};
GVI_ITEM_KIND(gvDeferredThreadsAutorun);

NTSTATUS FnInitDeferredAction(DeferredActionThread* action) {
  action->thread = nullptr;
  action->running = 0;
  // Once replaced, the markers are gone, so preparing the action again keeps the routines already
  // chosen.
  if (action->action == DeferredActionDefaultMarker<DeferredActionRoutine>()) action->action = DefaultDeferredAction;
  if (action->wait == DeferredActionDefaultMarker<DeferredActionWaitRoutine>()) action->wait = TimeToTimeChecker;
  // The stop event is a notification event: once set, it stays set and ends every later wait until
  // a start clears it. The kick event is a synchronization event that resets on a satisfied wait,
  // so several kicks before one wait make a single run.
  KeInitializeEvent(&action->stop_event, NotificationEvent, FALSE);
  KeInitializeEvent(&action->kick_event, SynchronizationEvent, FALSE);
  action->lock = RecursiveSpinLock{};
  // Set last: start, shutdown and the autorun step all check it first.
  action->ready = 1;
  return STATUS_SUCCESS;
}

// Clean-up is the shutdown; its status is dropped, since clean-up steps return nothing.
VOID FnCleanupDeferredAction(DeferredActionThread* action) { DeferredActionsThreadManualShutdown(action); }

NTSTATUS FnInitDeferredActionAutorun(DeferredActionThread* action) {
  // An action that is not ready or not marked autorun returns success, so it does not fail
  // start-up. A failed start is returned and ends the start-up pass.
  if (!action->ready || action->autorun != 1) return STATUS_SUCCESS;
  NTSTATUS status = DeferredActionsThreadManualStart(action);
  if (!NT_SUCCESS(status)) LOG_FAILED("FnInitDeferredActionAutorun", status);
  return status;
}

NTSTATUS DeferredActionsThreadManualStart(DeferredActionThread* action) {
  // Readiness is checked before the IRQL, so an unprepared action is refused with no log line.
  if (!action->ready) return STATUS_NO_SUCH_DEVICE;
  KIRQL irql = KeGetCurrentIrql();
  if (irql > PASSIVE_LEVEL) {
    LOG_ERR("DeferredActionsThreadManualStart can't start thread at IRQL:%u", static_cast<unsigned>(irql));
    return STATUS_INVALID_LEVEL;
  }

  recursive_spinlock_acquire(&action->lock);
  // Either a stored thread or a loop still running counts as started, and no second thread is
  // made. The events are cleared under the same lock the shutdown sets them under, so a stop left
  // by an earlier shutdown does not end the new loop at once. Kicks made before the start are
  // dropped.
  if (action->thread != nullptr || ReadAcquire(&action->running) != 0) {
    recursive_spinlock_release(&action->lock);
    return STATUS_SUCCESS;
  }
  KeClearEvent(&action->stop_event);
  KeClearEvent(&action->kick_event);
  recursive_spinlock_release(&action->lock);

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, nullptr, DeferredActionsThread, action);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("PsCreateSystemThread(DeferredActionsThread)", status);
    return status;
  }

  PVOID thread = nullptr;
  // The referenced thread object, unlike the handle closed below, lets a shutdown wait for the
  // thread to end.
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("ObReferenceObjectByHandle(DeferredActionsThread)", status);
  } else {
    recursive_spinlock_acquire(&action->lock);
    // Only the first stored thread is kept; a reference from a start that lost the race is
    // released below.
    if (action->thread == nullptr) {
      action->thread = static_cast<PETHREAD>(thread);
      thread = nullptr;  // the action holds the reference now
    }
    recursive_spinlock_release(&action->lock);
    if (thread != nullptr) ObDereferenceObject(thread);  // another start stored its thread meanwhile
  }
  // Closing the handle does not stop the thread.
  ZwClose(handle);
  return status;
}

NTSTATUS DeferredActionsThreadManualShutdown(DeferredActionThread* action) {
  if (!action->ready) return STATUS_SUCCESS;

  recursive_spinlock_acquire(&action->lock);
  // Exchanging the pointer for null means only one shutdown waits for and dereferences a given
  // thread. Clearing the kick and setting the stop under the lock orders them against a start's
  // clearing of both.
  auto* thread =
      static_cast<PETHREAD>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&action->thread), nullptr));
  KeClearEvent(&action->kick_event);
  KeSetEvent(&action->stop_event, IO_NO_INCREMENT, FALSE);
  recursive_spinlock_release(&action->lock);
  // With no thread stored, the stop event stays set and the call succeeds at once.
  if (thread == nullptr) return STATUS_SUCCESS;

  // No timeout: the wait lasts until the thread returns, including any routine still in progress.
  NTSTATUS status = KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  if (status != STATUS_SUCCESS) {
    LOG_FAILED("KeWaitForSingleObject(DeferredActionsThread)", status);
    // A wait that ended without the thread ending (alerted, timed out) is no success either.
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  }
  ObDereferenceObject(thread);
  return status;
}

NTSTATUS DeferredActionsThreadKick(DeferredActionThread* action) {
  if (action == nullptr) return STATUS_INVALID_PARAMETER;
  // No readiness check. A kick while no thread runs leaves the event set until the next start
  // clears it.
  KeSetEvent(&action->kick_event, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}

ULONG TimeToTimeChecker(PKEVENT stop_event, PKEVENT kick_event, DeferredActionParams* params) {
  PVOID events[] = {stop_event, kick_event};
  // Without a kick event only the stop event is waited on, so only a stop or the period can end
  // the wait.
  ULONG count = kick_event != nullptr ? 2 : 1;
  LARGE_INTEGER timeout;
  // A negative value makes a relative timeout in 100-ns units. The period is read again at each
  // wait, so a changed period applies from the next wait.
  timeout.QuadPart = -ReadNoFence64(&params->period);
  NTSTATUS status = KeWaitForMultipleObjects(count, events, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
  switch (status) {
    // WaitAny reports the lowest satisfied index, so a stop that is set together with a kick wins.
    case STATUS_WAIT_0:
      return 0;
    case STATUS_WAIT_1:
    case STATUS_TIMEOUT:
      return 1;
    default:
      LOG_ERR("TimeToTimeChecker - unsupported wait result: %#X", static_cast<ULONG>(status));
      return 0;
  }
}
