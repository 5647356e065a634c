// What Gatrel's hosted image hands out of its adapter list for nphost (host_nics.h): an adapter
// by interface LUID and the host operations table, through which nphost reads it and drops its
// reference.
#pragma once

#include "adapters/adapter_info.h"
#include "common/export.h"
#include "km/types.h"

extern "C" {

// WFPAdapt_GetByLUID: the adapter of the LUID with a new reference, or FALSE and null.
DRIVER_EXPORT BOOLEAN HostedAdapterByLUID(WFPAdapt** adapter, ULONG64 luid);
// ExternalAdaptOps.
DRIVER_EXPORT const ExternalAdaptOpsTable* HostedAdapterOperations();

}  // extern "C"
