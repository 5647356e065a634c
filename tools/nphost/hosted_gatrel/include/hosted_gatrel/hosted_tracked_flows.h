// The flows Gatrel's connection tracking holds, handed to nphost from its hosted image (a replay's
// tracked-flow lines). libgatrel.so has no such routine: its flows reach user mode through the
// packet library's control requests.
#pragma once

#include "common/export.h"
#include "km/types.h"
#include "netpkt/conntrack/conn_track.h"

extern "C" {

// At PASSIVE_LEVEL with Gatrel running: a snapshot of every tracked flow, up to `capacity` records
// into `buffer` (none: only counted); *count the records written, *total every flow.
DRIVER_EXPORT NTSTATUS HostedTrackedFlows(ConnTrackSnapshotRecord* buffer, ULONG64 capacity, ULONG64* count,
                                          ULONG64* total);

}  // extern "C"
