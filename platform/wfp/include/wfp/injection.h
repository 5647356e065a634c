// Injection handles and the MAC-layer injection routines. Callouts reach the routines directly or
// by name from the "FWPKCLNT.SYS" image, so they keep their Windows names, extern "C".
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "netio/inet_types.h"

// What an injection handle injects (FwpsInjectionHandleCreate0 flags); 0 means the network,
// forward, transport and stream kinds.
#define FWPS_INJECTION_TYPE_STREAM 0x00000001u
#define FWPS_INJECTION_TYPE_TRANSPORT 0x00000002u
#define FWPS_INJECTION_TYPE_NETWORK 0x00000004u
#define FWPS_INJECTION_TYPE_FORWARD 0x00000008u
#define FWPS_INJECTION_TYPE_L2 0x00000010u
#define FWPS_INJECTION_TYPE_VSWITCH 0x00000020u

enum FWPS_PACKET_INJECTION_STATE {
  FWPS_PACKET_NOT_INJECTED = 0,
  FWPS_PACKET_INJECTED_BY_SELF = 1,
  FWPS_PACKET_INJECTED_BY_OTHER = 2,
  FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF = 3,
  FWPS_PACKET_INJECTION_STATE_MAX = 4,
};

// Called once per injected list when the platform is done with it.
using FWPS_INJECT_COMPLETE0 = VOID (*)(PVOID context, NET_BUFFER_LIST* netBufferList, BOOLEAN dispatchLevel);

extern "C" {

// A new handle (at PASSIVE_LEVEL). STATUS_INVALID_PARAMETER, nothing made, for a NULL out pointer,
// a family other than AF_UNSPEC, AF_INET and AF_INET6, or a flag outside FWPS_INJECTION_TYPE_*;
// STATUS_INSUFFICIENT_RESOURCES when its record (pool tag "WfpI") cannot be allocated. A kernel
// stop reports handles still open.
NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY addressFamily, UINT32 flags, HANDLE* injectionHandle);
// STATUS_INVALID_PARAMETER for a handle that is not open.
NTSTATUS FwpsInjectionHandleDestroy0(HANDLE injectionHandle);

// Whether the list was injected, and by whom: by this handle (the injection context in
// *injectionContext when asked), by another, or, for a clone of a list this handle injected
// (ParentNetBufferList), previously by this handle. A list counts as injected from its injection
// until its completion.
FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE injectionHandle, const NET_BUFFER_LIST* netBufferList,
                                                           HANDLE* injectionContext);

// Injections on the MAC layers. The stand-in records each call (wfp/control/injection.h), hands
// it to the MAC injection observer (the NIC's wire for a send, its stack for a receive) and
// completes each list of the chain once, as the shared completion mode says; the lists count as
// injected by the handle until then. STATUS_INVALID_PARAMETER, nothing recorded and nothing
// completed, for a handle that is not open or not of FWPS_INJECTION_TYPE_L2, a NULL list or a
// NULL completion routine.
NTSTATUS FwpsInjectMacReceiveAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                    IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                    NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                    HANDLE completionContext);
NTSTATUS FwpsInjectMacSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                 IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                 NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                 HANDLE completionContext);

}  // extern "C"
