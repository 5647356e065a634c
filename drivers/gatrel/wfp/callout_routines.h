// The classify, notify and flow-delete routines the callout descriptors name, and the routines of
// other modules the build and teardown call. Until their modules arrive, the classify routines
// permit (keeping the write right, so a later filter still decides), notify routines accept every
// filter, flow-delete routines have nothing to free and the monitor routines do nothing and no
// endpoint owner is known.
//
// Kernel mode: classify up to DISPATCH_LEVEL, the rest at PASSIVE_LEVEL.
#pragma once

#include "connections/transport_interface.h"
#include "corbel/net_addr.h"
#include "km/types.h"
#include "wfp/fwpsk.h"

void HvInterimClassify0(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                        void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                        FWPS_CLASSIFY_OUT0* classifyOut);
NTSTATUS HvInterimNotify0(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
void HvInterimFlowDelete(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

NTSTATUS ActivateNSINetMonitor();
void DeactivateNSINetMonitor();
void NSINetMonitorRoutine();
// The endpoint owner of a local address: STATUS_NOT_FOUND (outputs cleared) until the owners are
// tracked.
NTSTATUS FindWfpResClientInfo(const NetAddr* local, UCHAR default_direction, ConnClientInfo* outbound_client,
                              ConnClientInfo* inbound_client, UCHAR* direction);
