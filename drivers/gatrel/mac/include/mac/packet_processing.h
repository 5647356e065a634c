// The packet-processing glue (module "WFPPacketProcessing"): the host operations table through which
// the packet pipeline reaches the filter driver core's adapters, the adapter list's operations
// (adapters/host_operations.h) with the MAC-layer custom send in slot 5, and the start-up step that
// hands the table to the pipeline.
//
// Kernel mode.
#pragma once

#include "km/types.h"
#include "netpkt/adapter_host.h"

// The host operations, in slot order.
extern const ExternalAdaptOpsTable ExternalAdaptOps;

// The module step: copies ExternalAdaptOps into the pipeline's slot (gExternalAdaptOps), before any
// adapter exists; never fails. Its clean-up is the adapter list's Cleanup_WFPPacketProcessing.
NTSTATUS Initialize_WFPPacketProcessing();
