// The endpoint-table monitor (module NSIConnectionsMonitor): on systems without the resource-release
// layer it takes an endpoint snapshot every 14.851 s on the deferred action `daNSINetMonitor`, keeps
// the latest one, and publishes each new one with the one it replaces at the subscription point
// `spNSILocalEndpointsMonitor`. The callout registration runs the routine once by hand where the
// layer exists, so that one snapshot is published in any case; stopping publishes an empty one.
//
// Kernel mode, PASSIVE_LEVEL. Subscribers are called on the publishing thread, outside the
// snapshot lock, with both snapshots referenced until they return.
#pragma once

#include "common/deferred_actions.h"
#include "common/subscription_points.h"
#include "endpoints/nsi_snapshot.h"
#include "km/types.h"

// What subscribers of spNSILocalEndpointsMonitor receive (kind 0 is the only kind). A missing
// snapshot gives null and 0.
struct NsiEndpointsChange {
  ULONG64 kind;
  const NsiEndpointEntry* previous_entries;
  ULONG64 previous_count;
  const NsiEndpointEntry* new_entries;
  ULONG64 new_count;
  // The new snapshot's sequence number (NsiSnapshot::sequence); all ones when there is no new
  // snapshot: the monitor stopped and every endpoint counts as gone.
  ULONG64 new_sequence;
};
constexpr ULONG64 kNsiEndpointsChangeKind = 0;
constexpr ULONG64 kNsiNoNewSnapshot = ~0ULL;

extern DeferredActionThread daNSINetMonitor;
extern SubscriptionPoint spNSILocalEndpointsMonitor;

// The module step: the snapshot lock. Always succeeds.
NTSTATUS Initialize_NSIConnectionsMonitor();
// DeactivateNSINetMonitor.
VOID Cleanup_NSIConnectionsMonitor();

// Stores `snapshot` (null: none) as the current one with a reference of its own, and hands the one
// it replaces to *previous (with its reference) or releases it when `previous` is null.
VOID ReplaceCurrentSnapshot(NsiSnapshot* snapshot, NsiSnapshot** previous);
// Notifies the subscribers of the change from `previous` to `snapshot`; nothing when both are null.
VOID PublishEndpointChanges(NsiSnapshot* snapshot, NsiSnapshot* previous);

// The routine of daNSINetMonitor: a new snapshot replaces the current one and is published; one
// that fails to build is skipped, the current one stays. Always STATUS_SUCCESS.
NTSTATUS NSINetMonitorRoutine(PVOID argument);
// Takes a snapshot as a test ("TakeCurrentSnapshot failed: 0x%08X" and its status when none can be
// built), then starts daNSINetMonitor and wakes it, so that the first snapshot is published at
// once.
NTSTATUS ActivateNSINetMonitor();
// Stops daNSINetMonitor and drops the current snapshot, publishing the change to no snapshot when
// there was one. Safe when the monitor never started.
VOID DeactivateNSINetMonitor();
// Whether daNSINetMonitor's thread runs (the monitor is active).
BOOLEAN NSINetMonitorIsActive();
