// The connecting thread's wait for its held connect: a kernel APC queued to the thread that made
// the connect runs as soon as the thread leaves the classification (below APC_LEVEL) and keeps it
// until the connect's authorization work item is done with the held packet, so the application's
// connect returns only once its connection is decided.
//
// The wait record (16 bytes, fixed allocator "tWwc") holds the transport endpoint handle and a
// reference to the held packet; it belongs to the APC object once that exists.
//
// Kernel mode: WaitForClassifyInApc up to DISPATCH_LEVEL; the APC routine at APC_LEVEL.
#pragma once

#include "ale/ale_pending.h"
#include "km/types.h"

struct WaitClassifyRecord {
  ULONG64 endpoint_handle;
  ALEPendedPacket* packet;  // referenced
};

// Queues the wait to the current thread, taking over the caller's reference to `packet`. When no
// record can be had or the APC cannot be queued, the record and the reference are dropped and
// nothing waits.
VOID WaitForClassifyInApc(ULONG64 endpoint_handle, ALEPendedPacket* packet);

// The APC's work: waits, alertable, in steps of 300 ms for the packet's done event.
VOID WaitClassifyCompletedAPCRoutine(PVOID record);
// The APC's clean-up: drops the packet reference and frees the record.
VOID FreeWaitClassifyRecord(PVOID record);
