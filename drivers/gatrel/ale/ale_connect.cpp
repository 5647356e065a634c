// The ALE connect callout (module ALEConnectLayers): an outbound connection is created and
// announced at its first classification and, unless the manager says it need not be, held until
// decided; its connecting thread waits for the decision in an APC. The re-authorization applies the
// decision and lets the held packet go.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "ale/ale_callouts.h"
#include "ale_classify.h"
#include "common/log.h"
#include "common/objects.h"
#include "common/utils.h"
#include "km/interlocked.h"
#include "km/process.h"
#include "settings/wfp_driver_settings.h"
#include "vconn/vconn.h"
#include "wait_classify.h"

namespace {

// Process ids up to this one are the idle and System processes.
constexpr ULONG64 kSystemProcessId = 4;

ULONG OutboundVconnKind() {
  return ReadUCharNoFence(&WFPSettings.ForceOutboundConnectionsSuspend) != 0 ? kVconnWaitSuspended : kVconnWaitNormal;
}

// Whether the connecting thread itself made the classification, so that it can wait in an APC:
// systems from 6.1 on, with the endpoint known, in an application's process.
BOOLEAN ConnectingThreadCanWait(const AleClassification* c) {
  const RTL_OSVERSIONINFOW* version = GetOsVersionInfo();
  const BOOLEAN from_6_1 =
      version->dwMajorVersion > 6 || (version->dwMajorVersion == 6 && version->dwMinorVersion >= 1);
  if (!from_6_1 || !FWPS_IS_METADATA_FIELD_PRESENT(c->metadata, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE) ||
      !FWPS_IS_METADATA_FIELD_PRESENT(c->metadata, FWPS_METADATA_FIELD_PROCESS_ID)) {
    return FALSE;
  }
  const ULONG64 process_id = c->metadata->processId;
  return reinterpret_cast<ULONG64>(PsGetCurrentProcessId()) == process_id && process_id > kSystemProcessId;
}

// Pends the classification; the connecting thread waits for the authorization when it can.
VOID Hold(AleClassification* c, ConnObj* connection) {
  ALEPendedPacket* packet = nullptr;
  const NTSTATUS status = AlePend(c, connection, &packet);
  if (!NT_SUCCESS(status)) {
    DropVconnNotify(connection);
    LOG_FAILED("WFPPendOperation", status);
    c->status = status;
  } else if (ConnectingThreadCanWait(c)) {
    WaitForClassifyInApc(c->endpoint_handle, packet);
  } else {
    obj_release(packet);
  }
}

// A new connection: held unless the manager finished its notification at the announcement (the
// decision is there), else decided now.
VOID HoldOrDecideConnect(AleClassification* c, ConnObj* connection) {
  const BOOLEAN needs_hold = (connection->vconn_flags & kVconnNotifyFinished) == 0;
  if (needs_hold && c->may_write) {
    Hold(c, connection);
    return;
  }
  if (needs_hold) {
    LOG_WARN("Pending required, but is not available");
    DropVconnNotify(connection);
  }
  AleApplyAccessState(c, ReadAccessState(connection));
}

VOID ClassifyConnect(AleClassification* c) {
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    AleEndpointTexts texts;
    DescribeAleEndpoints(c, &texts);
    LOG_DBG(
        "Entering function (HvALEConnectClassify) Detected outgoing connection: Proto: %u; Local: %s:%u; Remote: "
        "%s:%u; Reauth: %s; layerData: %#p; flowContext: %#I64x; transportEndpointHandle: %#I64x",
        static_cast<ULONG>(AleProtocol(c)), texts.local, texts.local_port, texts.remote, texts.remote_port,
        AleIsReauthorization(c) ? "YES" : "NO", c->layer_data, c->flow_context, c->endpoint_handle);
  }
  if (AlePassesOwnInjection(c)) return;
  if (ReadUCharNoFence(&WFPSettings.HandleLocalConnections) == 0 && IsLocalConnection(c->map, c->values, nullptr)) {
    LOG_DBG("detected local connection => skipped");
    return;
  }
  if (AleDecidesOtherProtocol(c)) return;
  if (AleIsReauthorization(c)) {
    obj_release(AleReauthorize(c, TRUE));
    return;
  }

  ConnObj* connection = nullptr;
  BOOLEAN created = FALSE;
  c->status = AleFindOrCreateConnection(c, kConnAleConnect, OutboundVconnKind(), &connection, &created);
  if (created) HoldOrDecideConnect(c, connection);
  obj_release(connection);
}

}  // namespace

void HvALEConnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData, const FWPS_FILTER0*,
                          UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  AleClassification c;
  if (NT_SUCCESS(BeginAleClassification(&c, "HvALEConnectClassify", inFixedValues, inMetaValues, layerData, flowContext,
                                        classifyOut))) {
    ClassifyConnect(&c);
  }
  if (c.blocked) LOG_INFO("Connection blocked");
  EndAleClassification(&c);
}
