// Following the filtering engine's service state: build the WFP layers on every transition into
// the running state, remove them on every transition out of it.
//
// Kernel mode, PASSIVE_LEVEL: the start and stop on the loading and unloading thread, the notices on
// the engine's notifier threads.

#include "wfp_avail_monitor.h"

#include "common/log.h"
#include "common/recursive_locks.h"
#include "wfp_driver.h"
#include "wfp_layers.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "wfp/fwpmk.h"

namespace {

using StateCallback = NTSTATUS (*)(BOOLEAN running);

// Null while not subscribed.
HANDLE gBfeStateSubscription = nullptr;
// The state callback (a StateCallback); null while the monitor is stopped.
PVOID gStateCallback = nullptr;
// The last state seen (FWPM_SERVICE_STATE), 0 at start, so a running engine seen at start counts
// as a transition into running.
LONG gLastState = FWPM_SERVICE_STOPPED;
// Notices inside the handler; the stop waits until none is left.
LONG gNoticesInFlight = 0;
// Set at the end of every notice (synchronization event).
KEVENT evtCallbackCallComplete;
// Serializes the notices, from the exchange of the last state through the state callback: without
// it a stop notice could tear the layers down while a start notice (or the start's own call) is
// still building them, and two notices could both build.
RecursiveWaitLock gNoticeLock;

BOOLEAN is_running(LONG state) { return state == FWPM_SERVICE_RUNNING; }

VOID OnBfeStateChange(void*, FWPM_SERVICE_STATE new_state) { IntOnBFEServiceStatusChanged(new_state); }

// Steps 1 to 3 of the stop: no more notices reach the callback, and none is still inside it.
VOID stop_monitor() {
  HANDLE subscription = gBfeStateSubscription;
  if (subscription != nullptr) {
    gBfeStateSubscription = nullptr;
    NTSTATUS status = FwpmBfeStateUnsubscribeChanges0(subscription);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpmBfeStateUnsubscribeChanges0", status);
  }
  InterlockedExchangePointer(&gStateCallback, nullptr);
  while (ReadNoFence(&gNoticesInFlight) >= 1) {
    NTSTATUS status = KeWaitForSingleObject(&evtCallbackCallComplete, Executive, KernelMode, FALSE, nullptr);
    if (status != STATUS_SUCCESS) {
      LOG_FAILED("KeWaitForSingleObject(evtCallbackCallComplete)", status);
      break;
    }
  }
}

}  // namespace

NTSTATUS WFPLayersOnBFEStateChange(BOOLEAN running) {
  if (!running) {
    WFPLayersCleanup();
    return STATUS_SUCCESS;
  }
  // A failed build has already removed what it made.
  NTSTATUS status = WFPLayersInitialize();
  if (!NT_SUCCESS(status)) LOG_FAILED("WFPLayersInitialize", status);
  return status;
}

NTSTATUS IntOnBFEServiceStatusChanged(ULONG state) {
  LOG_INFO("BFE service state changed to %d (%s)", static_cast<int>(state),
           is_running(static_cast<LONG>(state)) ? "Available" : "Not available");
  PVOID callback = ReadPointerAcquire(&gStateCallback);
  if (callback == nullptr) return STATUS_SUCCESS;

  InterlockedIncrement(&gNoticesInFlight);
  NTSTATUS status = STATUS_SUCCESS;
  recursive_waitlock_acquire(&gNoticeLock);
  LONG old_state = InterlockedExchange(&gLastState, static_cast<LONG>(state));
  // A stop that cleared the callback meanwhile has this notice call nothing; only a change between
  // running and not running calls it.
  if (ReadPointerAcquire(&gStateCallback) == callback &&
      is_running(static_cast<LONG>(state)) != is_running(old_state)) {
    status = reinterpret_cast<StateCallback>(callback)(is_running(static_cast<LONG>(state)));
  }
  recursive_waitlock_release(&gNoticeLock);
  InterlockedDecrement(&gNoticesInFlight);
  KeSetEvent(&evtCallbackCallComplete, IO_NO_INCREMENT, FALSE);
  return status;
}

NTSTATUS Initialize_WFPLayers() {
  gBfeStateSubscription = nullptr;
  // A driver loaded again starts from a stopped engine, as at its first load.
  InterlockedExchange(&gLastState, FWPM_SERVICE_STOPPED);
  recursive_waitlock_init(&gNoticeLock);
  KeInitializeEvent(&evtCallbackCallComplete, SynchronizationEvent, FALSE);
  InterlockedExchangePointer(&gStateCallback, reinterpret_cast<PVOID>(&WFPLayersOnBFEStateChange));

  HANDLE subscription = nullptr;
  NTSTATUS status = FwpmBfeStateSubscribeChanges0(gWfpDeviceObject, OnBfeStateChange, nullptr, &subscription);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpmBfeStateSubscribeChanges0", status);
  } else {
    gBfeStateSubscription = subscription;
    status = IntOnBFEServiceStatusChanged(FwpmBfeStateGet0());
    if (!NT_SUCCESS(status)) LOG_FAILED("IntOnBFEServiceStatusChanged(current state)", status);
  }
  if (!NT_SUCCESS(status)) {
    stop_monitor();
    LOG_FAILED("InitializeBFEMonitor", status);
  }
  return status;
}

VOID Cleanup_WFPLayers() {
  stop_monitor();
  // The driver's routines must not outlive it: an unload waits out busy callouts.
  WFPLayersCleanupForUnload();
}
