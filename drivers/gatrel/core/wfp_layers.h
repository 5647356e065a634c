// Everything the driver registers with the filtering platform: a dynamic engine session, the
// provider, three sublayers, the callouts with one filter each, two injection handles and the NDIS
// pools the packet code builds lists from. Built each time the engine enters the running state and
// torn down when it leaves it or the driver unloads; the session is dynamic, so closing it removes
// the management objects and nothing outlives a restart of the engine.
//
// Kernel mode. Build and teardown run at PASSIVE_LEVEL, one at a time (their caller serializes
// them); callout ids are read by classify routines at up to DISPATCH_LEVEL and change only by
// interlocked exchange.
#pragma once

#include "km/types.h"
#include "wfp/fwpsk.h"
#include "wfp/wfp_objects.h"

// The routines of one callout. A descriptor registered with version 0 uses classify0 and notify0,
// one registered with version 1 classify1 and notify1; flowDelete may be null. Each callout kind
// gets its routines from the module that owns it, here where the driver is put together.
struct WfpCalloutRoutines {
  FWPS_CALLOUT_CLASSIFY_FN0 classify0;
  FWPS_CALLOUT_NOTIFY_FN0 notify0;
  FWPS_CALLOUT_CLASSIFY_FN1 classify1;
  FWPS_CALLOUT_NOTIFY_FN1 notify1;
  FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDelete;
};

// Builds everything; on a failure logs it, tears down what was built and returns the status.
NTSTATUS WFPLayersInitialize();
// Tears down for an engine stop: busy callouts are retried ten times, 200 ms apart, then left
// registered (the next build retries them). Tolerates a half-built or never-built state.
void WFPLayersCleanup();
// Tears down for unload: busy callouts are retried 200 ms apart until every one is unregistered,
// since the driver's routines must not outlive its image.
void WFPLayersCleanupForUnload();

NTSTATUS RegisterCallouts();
void UnregisterCallouts();
// Registers the descriptor's callout with the routines of its version, adds it to the engine and,
// unless its filters are added per connection, adds its filter.
NTSTATUS RegisterCallout(WfpCalloutDescriptor* descriptor, const WfpCalloutRoutines* routines);

NTSTATUS InitializeNDISPool();
void CleanupNDISPool();
