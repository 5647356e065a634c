// The disconnect callouts: their filters match only the five-tuples of disconnected connections,
// so whatever reaches them is blocked, a first attempt as well as a re-authorization.
//
// Their filters outrank the ALE connect callout's, so the re-authorization that completes a connect
// held by that callout comes here once the connection is disconnected. The held packet is told of
// it here as that callout would tell it, so that it goes at once (its owner refused, it is not
// sent) instead of waiting for the pending module's collector.
//
// Kernel mode: classify up to DISPATCH_LEVEL, notify at PASSIVE_LEVEL.

#include "ale/ale_callouts.h"
#include "ale_classify.h"
#include "ale/ale_pending.h"
#include "common/log.h"
#include "common/objects.h"
#include "km/irql.h"
#include "wfp/callout_notify.h"

namespace {

// The classification's values as the ALE helpers read them; a layer without a field map gets the
// all-absent one, whose fields all read as missing.
AleClassification ValuesOf(const FWPS_INCOMING_VALUES0* values) {
  AleClassification c{};
  c.values = values;
  GetLayerFieldMap(values->layerId, &c.map);
  return c;
}

// `line` is the callout's text, with the format of the classification's fields.
VOID TraceBlockedAttempt(const char* line, const AleClassification* c, void* layer_data, UINT64 flow_context) {
  if (!LOG_ENABLED(LOG_LEVEL_DBG)) return;
  AleEndpointTexts texts;
  DescribeAleEndpoints(c, &texts);
  LOG_DBG(line, static_cast<ULONG>(AleProtocol(c)), texts.local, texts.local_port, texts.remote, texts.remote_port,
          AleIsReauthorization(c) ? "YES" : "NO", layer_data, flow_context, static_cast<ULONG>(KeGetCurrentIrql()));
}

VOID Block(FWPS_CLASSIFY_OUT0* out) {
  if (out->actionType == FWP_ACTION_BLOCK) return;
  out->actionType = FWP_ACTION_BLOCK;
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
}

// Tells the pending module of the re-authorization, naming the owner of the packet it completes.
VOID SettleHeldPacket(const FWPS_INCOMING_VALUES0* values, const FWPS_INCOMING_METADATA_VALUES0* metadata) {
  const ULONG64 endpoint_handle =
      FWPS_IS_METADATA_FIELD_PRESENT(metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)
          ? metadata->transportEndpointHandle
          : 0;
  ConnectionInfo info;
  const BOOLEAN described = NT_SUCCESS(FillConnectionInfo(&info, values, metadata, 0));
  ConnObj* owner = FindReauthorizedPacketOwner(endpoint_handle, described ? &info : nullptr);
  NotifyPendedPacketReauthorized(owner, FALSE);
  obj_release(owner);
}

}  // namespace

void HvALERecvDisconnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0*,
                                 void* layerData, const FWPS_FILTER0*, UINT64 flowContext,
                                 FWPS_CLASSIFY_OUT0* classifyOut) {
  const AleClassification c = ValuesOf(inFixedValues);
  TraceBlockedAttempt(
      "Detected incoming connection, that should be blocked: Proto: %u; Local: %s:%u; Remote: %s:%u; "
      "Reauth: %s; layerData: %#p; flowContext: %#I64x; (IRQL: %u)",
      &c, layerData, flowContext);
  Block(classifyOut);
}

void HvALEConnectDisconnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                    const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                    const FWPS_FILTER0*, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  const AleClassification c = ValuesOf(inFixedValues);
  TraceBlockedAttempt(
      "Detected outgoing connection, that should be blocked: Proto: %u; Local: %s:%u; Remote: %s:%u; "
      "Reauth: %s; layerData: %#p; flowContext: %#I64x; (IRQL: %u)",
      &c, layerData, flowContext);
  Block(classifyOut);
  if (AleIsReauthorization(&c)) SettleHeldPacket(inFixedValues, inMetaValues);
}

NTSTATUS HvALEDisconnectNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter) {
  return LogCalloutNotification("HvALEDisconnectNotify", notifyType, filterKey, filter);
}
