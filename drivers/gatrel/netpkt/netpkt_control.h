// The packet library's control component (component 15) as user mode reaches it through Corbel's
// component registry: the request its user-control routine takes and the codes it answers.
#pragma once

#include "corbel/components.h"
#include "km/types.h"

inline constexpr ComponentDescriptor kNetPktDrvControlComponent = {COMPONENT_NETPKTDRV_CONTROL, 0, 0};

// {code, pointer to the code's data}.
struct NetPktControlRequest {
  ULONG64 code;
  PVOID data;
};

enum NetPktControlCode : ULONG64 {
  NETPKT_CONTROL_IDS_STATUS = 0,      // data: the 22-byte intrusion-detection status block
  NETPKT_CONTROL_UNBLOCK_HOSTS = 1,   // no data
  NETPKT_CONTROL_CONN_SNAPSHOT = 2,   // data: a NetPktSnapshotRequest
  NETPKT_CONTROL_FREE_SNAPSHOT = 3,   // data: a NetPktSnapshotFreeRequest
  NETPKT_CONTROL_ADAPTER_GUIDS = 4,   // data: an AdapterGUIDsRequest
};

// STATUS_INVALID_PARAMETER for a null request, or null data for codes 0, 2, 3 and 4; the code's
// status (codes 2 and 3 STATUS_NOT_IMPLEMENTED while connection tracking has not installed its
// routines); STATUS_NOT_IMPLEMENTED for any other code.
NTSTATUS NetPktDrvControlComponent_UserControlFn(const ComponentDescriptor* descriptor, PVOID request);
