// Gatrel's adapter list as its hosted image exports it. See hosted_adapters.h.

#include "hosted_gatrel/hosted_adapters.h"

#include "mac/packet_processing.h"

BOOLEAN HostedAdapterByLUID(WFPAdapt** adapter, ULONG64 luid) { return WFPAdapt_GetByLUID(adapter, luid); }

const ExternalAdaptOpsTable* HostedAdapterOperations() { return &ExternalAdaptOps; }
