// The interim callout routines and the stand-ins for the routines of modules still to come (see
// callout_routines.h).
//
// Kernel mode: classify up to DISPATCH_LEVEL, the rest at PASSIVE_LEVEL.

#include "wfp/callout_routines.h"

#include "km/rtl.h"
#include "km/status.h"

namespace {

// Permits while the write right is held, and keeps the right, so that a later filter of the layer
// still decides.
void permit(FWPS_CLASSIFY_OUT0* classifyOut) {
  if ((classifyOut->rights & FWPS_RIGHT_ACTION_WRITE) != 0) classifyOut->actionType = FWP_ACTION_PERMIT;
}

}  // namespace

void HvInterimClassify0(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*,
                        UINT64, FWPS_CLASSIFY_OUT0* classifyOut) {
  permit(classifyOut);
}

NTSTATUS HvInterimNotify0(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }

void HvInterimFlowDelete(UINT16, UINT32, UINT64) {}

NTSTATUS ActivateNSINetMonitor() { return STATUS_SUCCESS; }

void DeactivateNSINetMonitor() {}

void NSINetMonitorRoutine() {}

NTSTATUS FindWfpResClientInfo(const NetAddr*, UCHAR, ConnClientInfo* outbound_client, ConnClientInfo* inbound_client,
                              UCHAR* direction) {
  if (outbound_client != nullptr) RtlZeroMemory(outbound_client, sizeof(*outbound_client));
  if (inbound_client != nullptr) RtlZeroMemory(inbound_client, sizeof(*inbound_client));
  if (direction != nullptr) *direction = 0;
  return STATUS_NOT_FOUND;
}
