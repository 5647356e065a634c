// The frame-editing images have no packet filter and so track no flow: their HostedTrackedFlows
// (hosted_tracked_flows.h) answers none.

#include "hosted_gatrel/hosted_tracked_flows.h"
#include "km/status.h"

NTSTATUS HostedTrackedFlows(ConnTrackSnapshotRecord*, ULONG64, ULONG64* count, ULONG64* total) {
  if (count == nullptr || total == nullptr) return STATUS_INVALID_PARAMETER;
  *count = 0;
  *total = 0;
  return STATUS_SUCCESS;
}
