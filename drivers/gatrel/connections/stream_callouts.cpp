// The stream callout, there for its flow deletion, which ends the connection; and the flow
// deletion of the stream-inspection callout, which only clears its slot. The platform has dropped
// the context when these run, so the slots are cleared without a call back to it.
//
// Kernel mode: classify and flow-delete routines up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.

#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "km/status.h"
#include "wfp/callout_notify.h"

namespace {

// Finds the connection of the flow context (a reference into *connection) and clears its slot.
NTSTATUS FlowContextRemoved(UINT64 flow_context, ULONG slot, ConnObj** connection) {
  NTSTATUS status = FindConnectionInConnectedListByCookie(flow_context, connection);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FindConnectionInConnectedListByCookie", status);
    return status;
  }
  return ConnectionFlowContextRemoved(*connection, slot);
}

VOID TraceFlowDeletion(const char* routine, UINT16 layer_id, UINT32 callout_id, UINT64 flow_context) {
  LOG_DBG("Entering function (%s) layerId: %u; calloutId: %u; flowContext: %#I64x", routine,
          static_cast<ULONG>(layer_id), static_cast<ULONG>(callout_id), flow_context);
}

VOID LeaveFlowDeletion(const char* routine, NTSTATUS status) {
  if (!NT_SUCCESS(status)) LOG_ERR("%s failed: 0x%08X", routine, static_cast<ULONG>(status));
  LOG_DBG("Leaving function  (%s status:%#X)", routine, static_cast<ULONG>(status));
}

}  // namespace

void HvStreamCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*,
                             void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0*) {
  LOG_DBG("Entering function (HvStreamCalloutClassify) layerId: %u; filter: %#p; layerData: %#p; flowContext: %#I64x",
          static_cast<ULONG>(inFixedValues->layerId), static_cast<const void*>(filter), layerData, flowContext);
  LOG_DBG("Leaving function  (HvStreamCalloutClassify status:%#X)", static_cast<ULONG>(STATUS_SUCCESS));
}

NTSTATUS HvStreamCalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvStreamCalloutNotify", notifyType, filterKey, filter);
}

void HvStreamCalloutFlowDeletion(UINT16 layerId, UINT32 calloutId, UINT64 flowContext) {
  static constexpr char kRoutine[] = "HvStreamCalloutFlowDeletion";
  TraceFlowDeletion(kRoutine, layerId, calloutId, flowContext);
  ConnObj* connection = nullptr;
  NTSTATUS status = FlowContextRemoved(flowContext, kConnStreamSlot, &connection);
  if (NT_SUCCESS(status)) {
    status = RemoveConnectionFromConnectedList(connection);
    if (!NT_SUCCESS(status)) LOG_FAILED("RemoveConnectionFromConnectedList", status);
  }
  obj_release(connection);
  LeaveFlowDeletion(kRoutine, status);
}

void HvStreamInspectionCalloutFlowDeletion(UINT16 layerId, UINT32 calloutId, UINT64 flowContext) {
  static constexpr char kRoutine[] = "HvStreamInspectionCalloutFlowDeletion";
  TraceFlowDeletion(kRoutine, layerId, calloutId, flowContext);
  ConnObj* connection = nullptr;
  const NTSTATUS status = FlowContextRemoved(flowContext, kConnStreamInspectionSlot, &connection);
  obj_release(connection);
  LeaveFlowDeletion(kRoutine, status);
}
