// The filtering platform's routines that only newer systems have: looked up once at start in the
// loaded "FWPKCLNT.SYS" rather than imported, so one image loads on every supported system. What
// is missing narrows what the driver does: no endpoint-closure callouts without the version-1
// group, MAC injection answers STATUS_NOT_SUPPORTED without both MAC routines.
//
// Kernel mode. The look-up runs at PASSIVE_LEVEL during start-up; the fields are read afterwards
// at any IRQL.
#pragma once

#include "km/types.h"
#include "wfp/fwpsk.h"
#include "wfp/injection.h"

using FWPS_CALLOUT_REGISTER1_FN = NTSTATUS (*)(void* deviceObject, const FWPS_CALLOUT1* callout, UINT32* calloutId);
using FWPS_INJECT_MAC_ASYNC0_FN = NTSTATUS (*)(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags,
                                               UINT16 layerId, IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                               NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                               HANDLE completionContext);

// All zero at load.
struct WFP_V1_SUPPORT {
  UCHAR initialized;         // the look-up has run
  UCHAR v1Available;         // all five routines of the version-1 group were found
  UCHAR macInjectAvailable;  // both MAC-injection routines were found
  FWPS_CALLOUT_REGISTER1_FN FwpsCalloutRegister1;
  PVOID FwpsPendClassify0;
  PVOID FwpsCompleteClassify0;
  PVOID FwpsAcquireClassifyHandle0;
  PVOID FwpsReleaseClassifyHandle0;
  FWPS_INJECT_MAC_ASYNC0_FN FwpsInjectMacSendAsync0;
  FWPS_INJECT_MAC_ASYNC0_FN FwpsInjectMacReceiveAsync0;
};

extern WFP_V1_SUPPORT gWFPv1Support;

// Always STATUS_SUCCESS: a missing module or routine is logged and leaves its flag clear. A second
// call looks nothing up again.
NTSTATUS Initialize_WFPv1Support();
// Clears every field: the next start looks the routines up again.
void Cleanup_WFPv1Support();

// The platform's FwpsInjectMac*Async0 when the look-up found both MAC routines; otherwise
// STATUS_NOT_SUPPORTED without touching the list.
NTSTATUS WFPInjectMacReceiveAsync(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                  IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                  NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                  HANDLE completionContext);
NTSTATUS WFPInjectMacSendAsync(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                               IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                               NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                               HANDLE completionContext);
