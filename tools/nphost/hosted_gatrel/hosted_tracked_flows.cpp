// The tracked flows of Gatrel's hosted image. See hosted_tracked_flows.h.

#include "hosted_gatrel/hosted_tracked_flows.h"

NTSTATUS HostedTrackedFlows(ConnTrackSnapshotRecord* buffer, ULONG64 capacity, ULONG64* count, ULONG64* total) {
  // The snapshot allocates a buffer of its own when given none: a record of room 0 only counts.
  ConnTrackSnapshotRecord none;
  ConnTrackSnapshotRecord* written = nullptr;
  return ConnTrack_Snapshot(0, buffer != nullptr ? buffer : &none, buffer != nullptr ? capacity : 0, &written, count,
                            total);
}
