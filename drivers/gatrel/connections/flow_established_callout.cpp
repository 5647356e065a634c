// The flow-established callout: a flow whose attempt is in the connecting list moves it to the
// connected list, is announced CONNECTED and gets the connection's flow contexts, all under
// ConnListsLock so that nobody sees the connection half moved. A flow whose attempt was not
// tracked is not followed.
//
// Kernel mode: classify up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.

#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "wfp/ale_classification.h"
#include "wfp/callout_notify.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace {

// Used in the trace, error and leaving lines so that they name the routine.
constexpr char kFlowEstablishedRoutine[] = "HvFlowEstablishedCalloutClassify";

VOID TraceFlow(const FWPS_INCOMING_VALUES0* values, const WFPLayerFieldMap* map, const FWPS_FILTER0* filter,
               void* layer_data, UINT64 flow_context) {
  // Returns before any endpoint formatting when debug logging is off, so classify pays nothing for
  // the trace.
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  AleClassification c{};
  c.values = values;
  c.map = map;
  AleEndpointTexts texts;
  DescribeAleEndpoints(&c, &texts);
  // Outbound is only the default, kept if GetPacketDirectionForLayer does not set the direction.
  ULONG direction = kPacketOutbound;
  GetPacketDirectionForLayer(values->layerId, values, &direction);
  LOG_DBG(
      "Entering function (%s) Detected %s connection: Proto: %u; Local: %s:%u; Remote: %s:%u; filter: %#p; "
      "layerData: %#p; flowContext: %#I64x; (IRQL: %u)",
      kFlowEstablishedRoutine, direction == kPacketInbound ? "incoming" : "outgoing",
      static_cast<ULONG>(AleProtocol(&c)), texts.local, texts.local_port, texts.remote, texts.remote_port,
      static_cast<const void*>(filter), layer_data, flow_context, static_cast<ULONG>(KeGetCurrentIrql()));
}

ULONG CalloutId(const WfpCalloutDescriptor& descriptor) {
  return static_cast<ULONG>(ReadNoFence(&descriptor.calloutId));
}

// Slot 0 at the classification's own layer for the stream callout; slot 1 at the stream layer for
// the inspection callout, only when there is an inspector. The last association made decides.
NTSTATUS AssociateFlowContexts(ConnObj* connection, const FWPS_INCOMING_VALUES0* values,
                               const FWPS_INCOMING_METADATA_VALUES0* metadata, USHORT family, BOOLEAN inspected) {
  // When the metadata carries no flow handle, the associations are attempted with flow 0.
  const UINT64 flow =
      FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_FLOW_HANDLE) ? metadata->flowHandle : 0;
  const BOOLEAN v4 = family == kNetAddrFamilyIPv4;
  NTSTATUS status = AssociateConnectionFlowContext(connection, kConnStreamSlot, flow, values->layerId,
                                                   CalloutId(v4 ? g_StreamV4Callout : g_StreamV6Callout));
  if (!NT_SUCCESS(status)) LOG_ERR("AssociateConnectionFlowContext(StreamCallout) failed: 0x%08X", status);
  // Without an inspector, only the stream slot is associated, and its status is returned.
  if (!inspected) return status;
  status = AssociateConnectionFlowContext(connection, kConnStreamInspectionSlot, flow,
                                          v4 ? FWPS_LAYER_STREAM_V4 : FWPS_LAYER_STREAM_V6,
                                          CalloutId(v4 ? g_StreamV4InspectionCallout : g_StreamV6InspectionCallout));
  if (!NT_SUCCESS(status)) LOG_ERR("AssociateConnectionFlowContext(StreamInspectionCallout) failed: 0x%08X", status);
  return status;
}

// Steps under ConnListsLock: the move, the announcement and the flow contexts.
NTSTATUS Establish(ConnObj* connection, const FWPS_INCOMING_VALUES0* values,
                   const FWPS_INCOMING_METADATA_VALUES0* metadata, USHORT family) {
  // The connection is taken out of the connecting list first; if this fails, nothing has moved and
  // no announcement is made.
  NTSTATUS status = RemoveConnectionFromConnectingList(connection, FALSE);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("RemoveConnectionFromConnectingList", status);
    return status;
  }
  status = AddConnectionToConnectedList(connection);
  if (!NT_SUCCESS(status)) {
    // The connection is in neither list now, so it is asked to disconnect.
    RequestConnectionDisconnect(connection);
    LOG_FAILED("AddConnectionToConnectedList", status);
    return status;
  }
  // Announced only after the connection is in the connected list.
  RequestConnectionConnected(connection);

  VconnDataInspector* inspector = nullptr;
  // The inspector is looked up by the connection's virtual-connection cookie; a failed lookup
  // counts as no inspector, so only the stream slot gets a context.
  status = VconnGetConnectionDataInspector(static_cast<ULONG64>(ReadNoFence64(&connection->conn_cookie)), &inspector);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("VconnGetConnectionDataInspector", status);
    inspector = nullptr;
  }
  status = AssociateFlowContexts(connection, values, metadata, family, inspector != nullptr);
  // Drops the reference the lookup returned, once it is no longer needed to decide the inspection
  // slot.
  if (inspector != nullptr) inspector->ops->release(inspector);
  return status;
}

}  // namespace

void HvFlowEstablishedCalloutClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                      const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                      const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0*) {
  const WFPLayerFieldMap* map = nullptr;
  // For a layer with no field map, classify returns before tracing or lookup.
  if (!NT_SUCCESS(GetLayerFieldMap(inFixedValues->layerId, &map))) return;
  TraceFlow(inFixedValues, map, filter, layerData, flowContext);

  ConnObj* connection = nullptr;
  ConnectionInfo info;
  NTSTATUS status = FillConnectionInfo(&info, inFixedValues, inMetaValues, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FillConnectionInfo", status);
  } else {
    // The lock spans both the lookup and Establish, so the connection cannot leave the connecting
    // list between being found and being moved.
    recursive_spinlock_acquire(&ConnListsLock);
    status = FindConnectionInConnectingList(&info, &connection);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FindConnectionInConnectingList", status);
    } else {
      status = Establish(connection, inFixedValues, inMetaValues, map->family);
    }
    recursive_spinlock_release(&ConnListsLock);
  }

  // Any failure after the connection was found, including a failed flow association, takes it back
  // out of the connected list. This happens after the lock is released.
  if (!NT_SUCCESS(status) && connection != nullptr) RemoveConnectionFromConnectedList(connection);
  // Drops the reference the lookup gave, whether Establish succeeded or not.
  obj_release(connection);
  if (!NT_SUCCESS(status)) LOG_ERR("%s failed: 0x%08X", kFlowEstablishedRoutine, static_cast<ULONG>(status));
  LOG_DBG("Leaving function  (%s status:%#X)", kFlowEstablishedRoutine, static_cast<ULONG>(status));
}

NTSTATUS HvFlowEstablishedCalloutNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                        const FWPS_FILTER0* filter) {
  // Notifications only get logged; this callout keeps no per-filter state.
  return LogCalloutNotification("HvFlowEstablishedCalloutNotify", notifyType, filterKey, filter);
}
