// The MAC-layer injection every send of this layer goes through: up the adapter's stack or onto its
// wire, with the driver's MAC injection handle, through the platform's run-time routines
// (wfp/wfp_v1_support.h).
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/injection.h"

// Injects the chain with no injection context and flags 0. A refusal (STATUS_NOT_SUPPORTED without
// the run-time routines) is logged and returned; the lists then stay the caller's.
NTSTATUS MacLayerInject(BOOLEAN receive, UINT16 layer_id, IF_INDEX interface_index, NDIS_PORT_NUMBER port,
                        PNET_BUFFER_LIST lists, FWPS_INJECT_COMPLETE0 completion, PVOID completion_context);

// The lists of a chain.
LONG MacLayerListCount(PNET_BUFFER_LIST lists);
