// The endpoint-table monitor: the current snapshot, its replacement and publication, and the
// deferred action that takes a snapshot each period (see nsi_monitor.h).
//
// Kernel mode, PASSIVE_LEVEL.

#include "endpoints/nsi_monitor.h"

#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "km/interlocked.h"
#include "km/status.h"

namespace {

// 14.851 s in 100-nanosecond units.
constexpr LONG64 kMonitorPeriod = 148510000;

// Guards only the exchange of gCurrentSnapshot; taking references, publishing and releasing happen
// outside it.
RecursiveFastMutex gCurrentSnapshotLock;
// Holds one reference; null while the monitor has no snapshot.
NsiSnapshot* gCurrentSnapshot = nullptr;

}  // namespace

// ActivateNSINetMonitor starts this thread by hand and DeactivateNSINetMonitor stops it;
// kMonitorPeriod spaces its runs of NSINetMonitorRoutine.
DEFERRED_ACTION(daNSINetMonitor, "daNSINetMonitor", kMonitorPeriod, NSINetMonitorRoutine, nullptr, 0);
SUBSCRIPTION_POINT(spNSILocalEndpointsMonitor, "spNSILocalEndpointsMonitor");

NTSTATUS Initialize_NSIConnectionsMonitor() {
  recursive_fastmutex_init(&gCurrentSnapshotLock);
  return STATUS_SUCCESS;
}

VOID Cleanup_NSIConnectionsMonitor() { DeactivateNSINetMonitor(); }

GVI_MODULE("Initialize_NSIConnectionsMonitor", nullptr, Initialize_NSIConnectionsMonitor,
           "Cleanup_NSIConnectionsMonitor", Cleanup_NSIConnectionsMonitor);

// The stored reference is taken before the lock, so the lock covers just the pointer swap; the
// replaced snapshot's reference passes to the caller as it is.
VOID ReplaceCurrentSnapshot(NsiSnapshot* snapshot, NsiSnapshot** previous) {
  PVOID held = nullptr;
  if (snapshot != nullptr) objex_assign(snapshot, &held);  // a failed reference leaves none stored
  recursive_fastmutex_acquire(&gCurrentSnapshotLock);
  NsiSnapshot* replaced = gCurrentSnapshot;
  gCurrentSnapshot = static_cast<NsiSnapshot*>(held);
  recursive_fastmutex_release(&gCurrentSnapshotLock);
  if (previous != nullptr) {
    *previous = replaced;
  } else {
    obj_release(replaced);
  }
}

VOID PublishEndpointChanges(NsiSnapshot* snapshot, NsiSnapshot* previous) {
  // The monitor had no snapshot and still has none, so there is no change to report.
  if (snapshot == nullptr && previous == nullptr) return;
  NsiEndpointsChange change = {kNsiEndpointsChangeKind, nullptr, 0, nullptr, 0, kNsiNoNewSnapshot};
  if (previous != nullptr) {
    change.previous_entries = previous->entries;
    change.previous_count = previous->count;
  }
  if (snapshot != nullptr) {
    change.new_entries = snapshot->entries;
    change.new_count = snapshot->count;
    change.new_sequence = snapshot->sequence;
  }
  // The caller holds references to both snapshots, so the entries stay valid while the subscribers
  // run.
  SubscriptionPointNotify(&spNSILocalEndpointsMonitor, &change);
}

NTSTATUS NSINetMonitorRoutine(PVOID) {
  NsiSnapshot* snapshot = nullptr;
  // A failed read is not reported further: the current snapshot stays, and the next period tries
  // again.
  if (!NT_SUCCESS(TakeCurrentSnapshot(&snapshot))) return STATUS_SUCCESS;
  NsiSnapshot* previous = nullptr;
  ReplaceCurrentSnapshot(snapshot, &previous);
  PublishEndpointChanges(snapshot, previous);
  // Both references released here are this routine's own, the one handed over by the swap and the
  // one TakeCurrentSnapshot gave; the stored snapshot keeps its separate reference.
  obj_release(previous);
  obj_release(snapshot);
  return STATUS_SUCCESS;
}

NTSTATUS ActivateNSINetMonitor() {
  NsiSnapshot* probe = nullptr;
  NTSTATUS status = TakeCurrentSnapshot(&probe);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("TakeCurrentSnapshot failed: 0x%08X", status);
    return status;
  }
  // The trial snapshot only proves the tables can be read; the first published one is taken by the
  // thread.
  obj_release(probe);
  status = DeferredActionsThreadManualStart(&daNSINetMonitor);
  if (!NT_SUCCESS(status)) return status;
  // The kick runs the routine at once instead of one period later.
  return DeferredActionsThreadKick(&daNSINetMonitor);
}

VOID DeactivateNSINetMonitor() {
  // Stopping the thread first keeps the routine from storing a new snapshot after the current one
  // is dropped.
  DeferredActionsThreadManualShutdown(&daNSINetMonitor);
  NsiSnapshot* previous = nullptr;
  ReplaceCurrentSnapshot(nullptr, &previous);
  // Without a snapshot nothing has gone, so a second call publishes nothing.
  if (previous == nullptr) return;
  PublishEndpointChanges(nullptr, previous);
  obj_release(previous);
}

BOOLEAN NSINetMonitorIsActive() {
  return ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&daNSINetMonitor.thread)) != nullptr;
}
