// The classify and notify routines the callout descriptors name until their modules arrive: the
// classify routines permit (keeping the write right, so a later filter still decides) and the
// notify routines accept every filter.
//
// Kernel mode: classify up to DISPATCH_LEVEL, the rest at PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/fwpsk.h"

void HvInterimClassify0(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                        void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                        FWPS_CLASSIFY_OUT0* classifyOut);
NTSTATUS HvInterimNotify0(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
