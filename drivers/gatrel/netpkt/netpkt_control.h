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

// The codes answered so far; unblocking hosts (1), the tracked-connections snapshot (2) and its
// release (3) come with intrusion detection and connection tracking.
enum NetPktControlCode : ULONG64 {
  NETPKT_CONTROL_IDS_STATUS = 0,     // data: the 22-byte intrusion-detection status block
  NETPKT_CONTROL_ADAPTER_GUIDS = 4,  // data: an AdapterGUIDsRequest
};

// The intrusion-detection status block: byte 0 bit 0 set; byte 1 bit 0 set, bit 1 detection on;
// bytes 2-5 the enabled detector bits; bytes 6-13 the hosts blocked since the last reset; bytes
// 14-21 the hosts blocked now (little-endian).
inline constexpr ULONG kNetPktIdsStatusSize = 22;

// STATUS_INVALID_PARAMETER for a null request, or a null block for code 0; the code's status;
// STATUS_NOT_IMPLEMENTED for codes not (yet) answered.
NTSTATUS NetPktDrvControlComponent_UserControlFn(const ComponentDescriptor* descriptor, PVOID request);
