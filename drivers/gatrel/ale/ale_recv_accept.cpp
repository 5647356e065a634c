// The ALE receive-accept callout (module ALERecvAcceptLayers): an inbound connection is created and
// announced at its first classification; it is held only when ForceConnectionsSuspend bit 0 asks for
// it, else its decision must be known when the announcement returns, and a connection without one is
// blocked. A held connection's packet comes back injected by this driver, and passes as such.
//
// Kernel mode, up to DISPATCH_LEVEL; the module's steps at PASSIVE_LEVEL.

#include "ale/ale_callouts.h"
#include "ale_classify.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "common/objects.h"
#include "connections/connection_lists.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "settings/wfp_driver_settings.h"
#include "vconn/vconn.h"

namespace {

// ConnObj.vconn_kind of an inbound connection that is never held.
constexpr ULONG kInboundNotHeld = 0;

ULONG InboundVconnKind() {
  return ReadUCharNoFence(&WFPSettings.ForceInboundConnectionsSuspend) != 0 ? kVconnWaitSuspended : kInboundNotHeld;
}

// Loopback and self connections pass untouched; with HandleLocalConnections on only loopback ones,
// whose packet could not be injected again.
BOOLEAN SkipsLocalConnection(const AleClassification* c) {
  NetAddr remote;
  if (!IsLocalConnection(c->map, c->values, &remote)) return FALSE;
  if (ReadUCharNoFence(&WFPSettings.HandleLocalConnections) == 0) {
    LOG_DBG("detected local connection => skipped");
    return TRUE;
  }
  if (IsLoopbackNetAddr(&remote)) {
    LOG_DBG("local connection, injection is not available");
    return TRUE;
  }
  return FALSE;
}

// A new connection: blocked when refused at its announcement; held when neither the manager
// finished its notification then nor the setting leaves inbound connections alone, and the
// classification may write; else decided by the announcement, blocked without a decision. A failed
// pend permits.
VOID HoldOrDecideAccept(AleClassification* c, ConnObj* connection) {
  const ULONG access_state = ReadAccessState(connection);
  if (access_state == kConnAccessRefused) {
    AleBlock(c);
    return;
  }
  const BOOLEAN needs_hold =
      (connection->vconn_flags & kVconnNotifyFinished) == 0 && connection->vconn_kind != kInboundNotHeld;
  if (needs_hold && c->may_write) {
    const NTSTATUS status = AlePend(c, connection, nullptr);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("WFPPendOperation", status);
      c->status = status;
    }
    return;
  }
  if (needs_hold) LOG_WARN("Pending required, but is not available");
  if (access_state == kConnAccessUnchecked) {
    LOG_ERR("Connection inspection result is not available: %#p => connection will be blocked",
            static_cast<PVOID>(connection));
    AleBlock(c);
  }
}

// Returns the connection a block takes out of the connecting list: the one this classification
// created, or the one its re-authorization found; null when none.
ConnObj* ClassifyRecvAccept(AleClassification* c) {
  if (LOG_ENABLED(LOG_LEVEL_DBG)) {
    AleEndpointTexts texts;
    DescribeAleEndpoints(c, &texts);
    const ULONG flags = AleFlags(c);
    LOG_DBG(
        "Entering function (HvALERecvAcceptClassify) Detected incoming connection: Proto: %u; Local: %s:%u; Remote: "
        "%s:%u; Flags: %#x;%s layerData: %#p; flowContext: %#I64x; transportEndpointHandle: %#I64x",
        static_cast<ULONG>(AleProtocol(c)), texts.local, texts.local_port, texts.remote, texts.remote_port, flags,
        AleIsReauthorization(c) ? " Reauth: YES;" : "", c->layer_data, c->flow_context, c->endpoint_handle);
  }
  if (SkipsLocalConnection(c)) return nullptr;
  if (c->out->actionType == FWP_ACTION_BLOCK) {
    LOG_INFO("Connection is already blocked by somebody else");
    return nullptr;
  }
  if (AlePassesOwnInjection(c) || AleDecidesOtherProtocol(c)) return nullptr;
  if (AleIsReauthorization(c)) return AleReauthorize(c, FALSE);

  if (FWPS_IS_METADATA_FIELD_PRESENT(c->metadata, FWPS_METADATA_FIELD_PACKET_DIRECTION) &&
      c->metadata->packetDirection != FWP_DIRECTION_INBOUND) {
    LOG_ERR("We don't support outgoing connections at ALE_AUTH_RECV_ACCEPT layer");
    return nullptr;
  }
  ConnObj* connection = nullptr;
  BOOLEAN created = FALSE;
  c->status = AleFindOrCreateConnection(c, kConnAleRecvAccept, InboundVconnKind(), &connection, &created);
  if (!created) {
    obj_release(connection);
    return nullptr;
  }
  HoldOrDecideAccept(c, connection);
  return connection;
}

}  // namespace

GVI_MODULE("ALERecvLayersInit", nullptr, ALERecvLayersInit, "ALERecvLayersCleanup", ALERecvLayersCleanup);

NTSTATUS ALERecvLayersInit() { return STATUS_SUCCESS; }

VOID ALERecvLayersCleanup() {}

void HvALERecvAcceptClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                             const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData, const FWPS_FILTER0*,
                             UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut) {
  AleClassification c;
  ConnObj* connection = nullptr;
  if (NT_SUCCESS(BeginAleClassification(&c, "HvALERecvAcceptClassify", inFixedValues, inMetaValues, layerData,
                                        flowContext, classifyOut))) {
    connection = ClassifyRecvAccept(&c);
  }
  if (c.blocked) {
    LOG_INFO("Incoming connection blocked");
    if (connection != nullptr) RemoveConnectionFromConnectingList(connection, TRUE);
  }
  obj_release(connection);
  EndAleClassification(&c);
}
